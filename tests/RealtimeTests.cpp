// The audio thread's allocations and frees, counted by an allocator interposed on the whole
// process that counts only on the thread running processBlock (under a sanitizer, through its
// allocator's hooks). Its own executable, so no other suite runs under the interposed allocator.
#include "SyntheticInstrument.h"
#include "TestSupport.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace
{
thread_local bool countingThisThread = false;
std::atomic<long> allocations { 0 }, frees { 0 };

inline void noteAllocation() noexcept
{
    if (countingThisThread)
        allocations.fetch_add (1, std::memory_order_relaxed);
}

inline void noteFree (void* p) noexcept
{
    if (p != nullptr && countingThisThread)
        frees.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer owns the allocator: count through the hooks it calls on every allocation and free
// (declared here: GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, size_t),
                                                          void (*) (const volatile void*));

namespace
{
void onSanitizerMalloc (const volatile void*, size_t) { noteAllocation(); }
void onSanitizerFree (const volatile void* p) { noteFree (const_cast<void*> (p)); }

[[maybe_unused]] const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks (onSanitizerMalloc, onSanitizerFree) != 0;
} // namespace
#else
extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t size) { noteAllocation(); return __libc_malloc (size); }
void* calloc (size_t n, size_t size) { noteAllocation(); return __libc_calloc (n, size); }
void* realloc (void* p, size_t size) { noteAllocation(); noteFree (p); return __libc_realloc (p, size); }
void* memalign (size_t alignment, size_t size) { noteAllocation(); return __libc_memalign (alignment, size); }
void* aligned_alloc (size_t alignment, size_t size) { noteAllocation(); return __libc_memalign (alignment, size); }
int posix_memalign (void** out, size_t alignment, size_t size)
{
    noteAllocation();
    *out = __libc_memalign (alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free (void* p) { noteFree (p); __libc_free (p); }
}
#endif

namespace
{
constexpr double rate = 48000.0;

int ms (double milliseconds) { return (int) (milliseconds * rate / 1000.0); }

// Hits of every length up to beyond the 5 s limit, each followed by enough quiet to end it,
// then a roll whose hits retrigger on gaps and on rises.
Audio hitProgram()
{
    const double lengths[] = { 2.0, 35.0, 200.0, 1000.0, 2500.0, 4990.0, 5600.0 };
    int total = 0;
    for (double l : lengths)
        total += ms (l) + ms (400.0);
    const int rollStart = total;
    total += ms (30.0) * 24 + ms (600.0);

    Audio audio = makeSilence (2, total);
    int at = 0;
    float amplitude = 0.1f;
    for (double l : lengths)
    {
        fillSquare (audio, at, ms (l), amplitude, 96);
        at += ms (l) + ms (400.0);
        amplitude += 0.1f;
    }
    for (int i = 0; i < 24; ++i)
    {
        const int start = rollStart + i * ms (30.0);
        fillLevel (audio, start, ms (8.0), i % 2 == 0 ? 0.3f : 0.1f);             // quiet gap before the next
        fillLevel (audio, start + ms (12.0), ms (10.0), 0.05f + 0.03f * (float) i); // a rise inside a note
    }
    return audio;
}

// Plays `audio` through processBlock in blocks of varying size, counting only inside the call.
void play (Processor& p, const Audio& audio, juce::AudioBuffer<float>& block)
{
    static const int sizes[] = { 64, 1, 511, 128, 1024, 32, 480 };
    juce::MidiBuffer midi;
    const int length = (int) audio[0].size();
    for (int start = 0, k = 0; start < length; ++k)
    {
        const int n = std::min (sizes[k % 7], length - start);
        block.setSize (2, n, false, false, true); // within the allocated size: no allocation
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, audio[(size_t) ch].data() + start, n);
        countingThisThread = true;
        p.processBlock (block, midi);
        countingThisThread = false;
        start += n;
    }
}
} // namespace

TEST (RealtimeAudioThread, NeverAllocatesOrFreesWhileOtherThreadsWork)
{
    Processor p;
    Processor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (p.setBusesLayout (layout));
    p.prepareToPlay (rate, 1024);
    // The journal writes every capture to disk on threads of its own, never this one.
    TempFolder folder, journalFolder;
    p.enableJournal (journalFolder.root);
    p.setRetriggerMs (20);
    p.setListening (true);

    const Audio program = hitProgram();
    std::atomic<bool> audioDone { false };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 1024);
        for (int pass = 0; pass < 8; ++pass)
            play (p, program, block);
        audioDone = true;
    });

    juce::Random random (7);
    juce::MemoryBlock state;
    juce::String message;
    for (int i = 0; ! audioDone.load(); ++i)
    {
        p.setListening (true);
        p.startCellPreview (random.nextInt (12), random.nextInt (5));
        p.getStateInformation (state);
        p.setStateInformation (state.getData(), (int) state.getSize());
        if (i % 5 == 0)
            p.exportSamplesToFolder (folder.root, "take", message);
        if (i % 7 == 6)
            p.clearAllCaptures();
        if (i % 11 == 10)
            p.setMatrixDimensions (1 + random.nextInt (12), 1 + random.nextInt (5));
    }
    audio.join();
    p.waitForPendingCaptures();

    // The same program alone once more: it does finish captures on this path.
    p.clearAllCaptures();
    p.setMatrixDimensions (12, 5);
    p.setListening (true);
    std::thread again ([&]
    {
        juce::AudioBuffer<float> block (2, 1024);
        play (p, program, block);
    });
    again.join();
    p.waitForPendingCaptures();
    EXPECT_GT (p.getNumCaptures(), 0);

    // Last, fill a small grid from the audio thread alone.
    p.clearAllCaptures();
    p.setMatrixDimensions (2, 2);
    p.setListening (true);
    std::thread fill ([&]
    {
        juce::AudioBuffer<float> block (2, 1024);
        play (p, clickTrain (2, { 0.2f, 0.4f, 0.6f, 0.8f, 0.9f }), block);
    });
    fill.join();
    p.waitForPendingCaptures();
    EXPECT_TRUE (p.isGridFull());
    EXPECT_EQ (p.getNumCaptures(), 4);

    p.flushJournal();
    EXPECT_TRUE (p.isTakeProtected());
    EXPECT_FALSE (p.getSessionId().isEmpty());

    EXPECT_EQ (allocations.load(), 0);
    EXPECT_EQ (frees.load(), 0);
}

TEST (RealtimeAudioThread, ANoteRunNeverAllocatesOrFrees)
{
    // A run of notes answered by an instrument, with a silent key, cancelled half way, while
    // the message thread reads its progress and the grid of each key, and the journal writes
    // each capture to disk.
    Processor p;
    TempFolder journalFolder;
    p.enableJournal (journalFolder.root);
    p.prepareToPlay (rate, 1024);
    ventora::RunSettings settings;
    settings.lowKey = 60;
    settings.highKey = 66;
    settings.velocities = { 30, 90 };
    settings.roundRobins = 2;
    settings.noteSeconds = 0.2;
    settings.tailSeconds = 0.3;
    settings.gapSeconds = 0.05;
    ASSERT_EQ (p.startNoteRun (settings), "");

    std::atomic<bool> audioDone { false };
    std::thread audio ([&]
    {
        SyntheticInstrument instrument;
        instrument.sampleRate = rate;
        instrument.mute = { 63 };
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi, answer;
        midi.ensureSize (4096);
        answer.ensureSize (4096);
        for (int i = 0; i < 4000 && p.isNoteRunActive(); ++i)
        {
            instrument.render (answer, block, 512);
            countingThisThread = true;
            p.processBlock (block, midi);
            countingThisThread = false;
            answer.swapWith (midi);
            if (i == 300)
                p.cancelNoteRun();
        }
        audioDone = true;
    });
    while (! audioDone.load())
    {
        const auto progress = p.getNoteRunProgress();
        p.getKeyedTake().gridOf (progress.current.key);
    }
    audio.join();
    p.flushJournal();
    EXPECT_GE (p.getKeyedTake().size(), 2);
    for (const auto& c : p.getKeyedTake().captures())
        EXPECT_NE (c.file, juce::File());
    EXPECT_EQ (p.getNoteRunStates().back().second, ventora::NoteRunEngine::NoteState::cancelled);
    EXPECT_EQ (allocations.load(), 0);
    EXPECT_EQ (frees.load(), 0);
}

TEST (RealtimeAudioThread, TheInterposedAllocatorCounts)
{
    // Proves the counter would see an allocation on the audio thread.
    const long before = allocations.load();
    countingThisThread = true;
    void* volatile p = std::malloc (64);
    std::free (p);
    auto* volatile q = new int (3);
    delete q;
    countingThisThread = false;
    EXPECT_EQ (allocations.load() - before, 2);
}
