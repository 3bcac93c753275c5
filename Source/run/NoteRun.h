#pragma once

#include "engine/CaptureWorker.h"
#include "export/LoopPoints.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Sampling an instrument over MIDI: the plan of a run, and the engine that plays it from the
// audio thread and records each note against the room's measured floor.
namespace ventora
{
struct RunSettings
{
    int lowKey = 24, highKey = 84, step = 3;   // C1 to C6, every 3 semitones
    std::vector<int> velocities { 32, 64, 96, 127 };
    int roundRobins = 1;
    double noteSeconds = 2.0, tailSeconds = 3.0, gapSeconds = 0.5;
    int midiChannel = 1;
    bool loops = true; // a note whose sustain holds gets a loop; off: every note a one-shot
};

bool operator== (const RunSettings&, const RunSettings&);
inline bool operator!= (const RunSettings& a, const RunSettings& b) { return ! (a == b); }

// The settings as attributes of `element` (the plug-in's state keeps them so), and back: false,
// and `s` untouched, when an attribute is missing or the settings could not be run.
void writeRunSettings (const RunSettings&, juce::XmlElement& element);
bool readRunSettings (const juce::XmlElement& element, RunSettings& s);

// Reads "32 64 96 127" (spaces or commas); empty when any item is not a whole number.
std::vector<int> parseVelocities (const juce::String& text);
// "32 64 96 127", as parseVelocities reads it.
juce::String formatVelocities (const std::vector<int>& velocities);
// "C4" for 60 (middle C is C4), "-" outside 0..127.
juce::String noteName (int key);
// Seconds as a user types them, to the microsecond: "2", "0.5".
juce::String formatSeconds (double seconds);

constexpr int maxRunVelocities = 12;
constexpr int maxRunRoundRobins = 5;
constexpr double maxRunCaptureSeconds = 30.0;

// `count` velocities spread evenly up to 127: 127·k/count rounded, k = 1..count.
std::vector<int> spreadVelocities (int count);
// Why a run cannot start with these settings, empty when it can.
juce::String runSettingsProblem (const RunSettings&);

struct RunNote
{
    int key = 60, velocity = 127;
    int layer = 0, roundRobin = 0; // the velocity's place among those sent, and the take of it
};

// Key by key from the lowest, each key's velocities from the softest, each velocity's round
// robins in turn. The highest key is played even when the step does not land on it.
std::vector<RunNote> runSchedule (const RunSettings&);
// The longest a note can take: its length, the longest tail and the gap.
double longestSecondsPerNote (const RunSettings&);

// The input's noise floor, measured with no note sounding before a run plays.
struct RoomFloor
{
    float peak = 0.0f, rms = 0.0f;
    bool measured = false;
};

// A run hears its notes against the room, not at the live detector's fixed levels.
namespace roomRules
{
constexpr double measureSeconds = 0.5;
// A digitally silent input counts as a floor at -96 dBFS, a 16-bit step.
constexpr float quietestFloor = 1.5849e-5f;
// A note's onset: 6 dB over the floor's peak, which noise of that floor does not reach.
constexpr float onsetMargin = 2.0f;
// Near the floor: within 3 dB of its peak. A note rises out of the floor, and its tail ends,
// there.
constexpr float nearFloorMargin = 1.4125f;
// A tail also ends 70 dB under the note's own peak, whichever is higher.
constexpr float tailDepth = 3.1623e-4f;
// Above -40 dBFS the onset margin would sit over the live detector's onset level (-34 dBFS):
// a run could not hear a note a live take would miss.
constexpr float loudestFloor = 0.01f;
// Walking back from the onset, this long near the floor marks where the note rose out of it
// (a half period of 25 Hz, so a low note's zero crossings do not stop the walk).
constexpr double riseQuietSeconds = 0.02;
// The stored tail runs on past its last frame above the end level, fading linearly to zero.
constexpr double tailFadeSeconds = 0.02;
} // namespace roomRules

struct RunLevels
{
    float floor = roomRules::quietestFloor, onset = 0.0f, nearFloor = 0.0f;
    // A note's level has ended when it stays at or under this.
    float endLevel (float notePeak) const noexcept { return std::max (nearFloor, notePeak * roomRules::tailDepth); }
};
RunLevels runLevelsFor (const RoomFloor&) noexcept;
bool isRoomTooLoud (const RoomFloor&) noexcept;
// Why a run cannot hear soft notes in this room, empty when it can.
juce::String roomProblem (const RoomFloor&);
// "-68 dBFS", "-inf dBFS" for digital silence.
juce::String formatLevel (float level);
// "Room: -68 dBFS", or "Room: under -96 dBFS" for a floor counted as the quietest.
juce::String formatRoom (const RoomFloor&);

// A finished note's audio, from where it rose out of the room's floor to its faded end.
struct RunCapture
{
    int noteIndex = 0;
    RunNote note;
    juce::AudioBuffer<float> audio;
    float peak = 0.0f;
    double sampleRate = 0.0;
    bool clipped = false;
    int run = 0; // the run it was played in
    LoopPoints loop; // in `audio`, crossfaded into it; none for a note that decays
};

// Where a note's sample lies in its recording (which starts at the note-on). It begins the
// pre-roll before the note rose out of the floor: searching back from `onset`, no further than
// the note-on, for `riseQuiet` frames near the floor. It ends `fadeLength` frames after its last
// frame above the end level (`lastLoud`) when the level had ended there (`endedQuiet`: at least
// that many frames followed it, none above), else where it was cut; those last frames fade out.
// A frame's level is the largest absolute sample of its channels.
struct NoteBounds
{
    int start = 0, end = 0, fade = 0;
};
NoteBounds noteBounds (const juce::AudioBuffer<float>& recording, int written, int onset, int lastLoud, bool endedQuiet,
                       const RunLevels&, int preRoll, int riseQuiet, int fadeLength) noexcept;

class NoteRunEngine
{
public:
    // Receives every capture on the engine's worker thread, in the order played. Where the
    // captures go (memory, or a journal on disk) is the receiver's business.
    using CaptureSink = std::function<void (RunCapture&&)>;
    // On the worker, before the run's first capture: the room was measured and the run plays.
    using RoomSink = std::function<void (const RunSettings&, const RoomFloor&, int run)>;

    NoteRunEngine (CaptureSink sink, RoomSink roomSink = {});

    // Message thread, while no block runs.
    void prepare (double sampleRate, int numChannels);

    // Message thread: false (and nothing starts) with a run under way or settings it cannot play.
    bool start (const RunSettings&);
    // Any thread: the audio thread stops at its next block, sends note-off and all-notes-off,
    // and keeps what was captured.
    void cancel() noexcept;

    // Audio thread: plays the run and records `input`; no allocation, lock or system call.
    void process (const juce::AudioBuffer<float>& input, int numInputChannels, int numSamples, juce::MidiBuffer& midi) noexcept;

    bool isRunning() const noexcept { return running.load(); }
    // Counts the runs started: the captures and the room of run n carry n.
    int getRunNumber() const noexcept { return runNumber.load(); }
    // Returns once every capture finished so far has reached the sink (never the audio thread).
    void waitForPendingCaptures();

    enum class NoteState : std::uint8_t { waiting, playing, captured, silent, cancelled };
    // Before the first note: the room is measured, then the run plays or stops.
    enum class RoomCheck : std::uint8_t { none, measuring, passed, tooLoud };
    struct Progress
    {
        bool running = false;
        int total = 0, done = 0, silent = 0, clipped = 0;
        RunNote current;
        double secondsLeft = 0.0;
        RoomCheck roomCheck = RoomCheck::none;
        RoomFloor room;
    };
    Progress getProgress() const;
    // The notes of the last run, and what became of each.
    std::vector<std::pair<RunNote, NoteState>> getNoteStates() const;
    // The notes of the last run that reached full scale.
    std::vector<RunNote> getClippedNotes() const;

private:
    enum class Phase { idle, room, gap, sounding };

    void beginRun() noexcept;
    void measureRoom (const juce::AudioBuffer<float>& input, int numInputChannels, int t) noexcept;
    void finishRoom (juce::MidiBuffer& midi, int offset) noexcept;
    float frameLevel (const juce::AudioBuffer<float>& input, int numInputChannels, int t) const noexcept;
    void waitInGap (const juce::AudioBuffer<float>& input, int numInputChannels, juce::MidiBuffer& midi, int t) noexcept;
    void startNote (juce::MidiBuffer& midi, int offset) noexcept;
    void sendNoteOff (juce::MidiBuffer& midi, int offset) noexcept;
    void recordFrame (const juce::AudioBuffer<float>& input, int numInputChannels, int t) noexcept;
    bool noteHasEnded() noexcept;
    void finishNote (juce::MidiBuffer& midi, int offset) noexcept;
    void stopRun (juce::MidiBuffer& midi, int offset) noexcept;
    void setState (int index, NoteState) noexcept;

    void finishCapture (CaptureSlot&);
    void roomMeasured();

    CaptureSink sink;
    RoomSink roomSink;

    // Set by start() while no run is under way; read by the audio thread during the run.
    RunSettings settings;
    std::vector<RunNote> schedule;
    std::unique_ptr<std::atomic<NoteState>[]> states;
    std::unique_ptr<std::atomic<bool>[]> clippedNotes;

    std::atomic<bool> running { false }, startRequested { false }, cancelRequested { false };
    std::atomic<int> currentIndex { 0 }, doneCount { 0 }, silentCount { 0 }, clippedCount { 0 }, runNumber { 0 };
    std::atomic<double> elapsedSeconds { 0.0 };
    std::atomic<RoomCheck> roomCheck { RoomCheck::none };
    std::atomic<float> roomPeak { 0.0f }, roomRms { 0.0f };

    // Audio thread.
    double sampleRate = 44100.0;
    int channels = 1, capacity = 0, preRoll = 0, silenceHold = 0, riseQuiet = 0, fadeLength = 0;
    int noteLength = 0, tailLimit = 0, gapLength = 0, roomLength = 0;
    Phase phase = Phase::idle;
    int index = 0, gapLeft = 0, sinceNoteOn = 0, written = 0, onset = -1, lastLoud = 0, quietRun = 0;
    int roomLeft = 0, settledFrames = 0, settleWaited = 0, settleLimit = 1;
    double roomSquares = 0.0;
    juce::int64 roomSamples = 0;
    float roomLoudest = 0.0f;
    RunLevels levels;
    bool noteHeld = false, noteClipped = false;
    float peak = 0.0f;
    CaptureSlot* slot = nullptr;
    juce::int64 runFrames = 0;

    // Last: its thread reads the members above, so it starts after and stops before them.
    CaptureWorker worker;
};
} // namespace ventora
