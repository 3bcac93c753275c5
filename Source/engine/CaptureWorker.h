#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// A recording buffer that travels between the audio thread and the worker. The audio thread
// records into one, and when a capture ends hands it over whole (a pointer, never a copy); the
// worker finishes it, zeroes what was written and gives it back for a later capture.
struct CaptureSlot
{
    static constexpr int chunkShift = 8; // levels are kept per 256 frames
    static constexpr int chunkLength = 1 << chunkShift;

    juce::AudioBuffer<float> audio;  // captureCapacity frames, zero beyond dirtyLength
    std::vector<float> chunkLevels;  // per chunk: the largest absolute sample written there
    int dirtyLength = 0;             // frames that may be non-zero

    // Set by the audio thread when the capture is accepted.
    bool accepted = false;
    int startIndex = 0, trimmedLength = 0;
    float peak = 0.0f;
    double sampleRate = 0.0;
    std::uint32_t epoch = 0;
    int tag = -1; // what the capture was for: a run's note
    bool sorted = false; // for a live take sorted by pitch or sound

    // A run's note, whose sample the worker finds in the recording.
    struct NoteMarks
    {
        int onset = -1, lastLoud = 0;
        bool endedQuiet = false, clipped = false;
    } note;

    void raiseChunkLevel (int frame, float level) noexcept
    {
        auto& slot = chunkLevels[(size_t) (frame >> chunkShift)];
        slot = std::max (slot, level);
    }

    // Zeroes what was written, so the slot can take the next capture.
    void recycle() noexcept;
};

// Owns the recording slots, the two lock-free queues between the audio thread and the worker,
// and the worker thread. The audio thread only pops free slots and pushes finished ones: no
// allocation, no lock, no system call. The worker polls, so the audio thread never signals it;
// while no work can come (not listening, no run) it sleeps until wake().
class CaptureWorker
{
public:
    using FinishFunction = std::function<void (CaptureSlot&)>;
    using MarkFunction = std::function<void()>;
    using ExpectFunction = std::function<bool()>;

    // `mark` runs for each submitMark(), in order with the captures. `workMayCome` is asked on
    // the worker: while it says yes the worker polls, and once it has said no for a while with
    // nothing in flight, the worker sleeps until the next wake(). Without it the worker always polls.
    explicit CaptureWorker (FinishFunction finish, MarkFunction mark = {}, ExpectFunction workMayCome = {});
    ~CaptureWorker();

    // Message thread, while no block runs: waits for pending work, then gives the first
    // `slotsInUse` slots the shape and frees the others. Afterwards the caller holds no slot.
    void prepare (int numChannels, int capacity, int slotsInUse = numSlots);

    // Audio thread. nullptr when every slot is busy; `mayWait` (offline rendering) waits for one.
    CaptureSlot* acquire (bool mayWait) noexcept;
    void submit (CaptureSlot* slot) noexcept;
    // Audio thread: a mark in the queue, holding no slot; at most one waits at a time.
    void submitMark() noexcept;

    // Any thread but the audio thread: returns once every submitted slot has been finished.
    void waitUntilIdle();
    // Finishes what was submitted now instead of at the next poll, and polls again if it slept.
    // A system call: never on the audio thread, except offline. Call it once work may come.
    void wake();
    // True while the worker sleeps until wake(), no longer polling.
    bool isAsleep() const noexcept { return asleep.load(); }

    // One recording plus three finished ones waiting: the worker would have to stall for three
    // whole captures (at least 20 ms each) before a hit finds no slot.
    static constexpr int numSlots = 4;
    static constexpr int pollMilliseconds = 5;
    // How long the worker keeps polling after work stopped being expected: longer than any block,
    // so a capture the audio thread ends in the block that stops it is still finished.
    static constexpr int pollsBeforeSleep = 1000 / pollMilliseconds;

private:
    void run();
    bool finishOne();

    FinishFunction finish;
    MarkFunction mark;
    ExpectFunction workMayCome;
    std::vector<std::unique_ptr<CaptureSlot>> slots;
    // Every slot and one mark fit in the ready queue at once.
    juce::AbstractFifo freeFifo { numSlots + 1 }, readyFifo { numSlots + 2 };
    std::array<CaptureSlot*, numSlots + 1> freeStore {};
    std::array<CaptureSlot*, numSlots + 2> readyStore {}; // null: a mark
    std::atomic<int> inFlight { 0 };
    std::atomic<bool> stopping { false }, asleep { false };
    juce::WaitableEvent wakeEvent;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (CaptureWorker)
};
