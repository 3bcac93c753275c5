#pragma once

#include "CaptureWorker.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// Sampling an instrument over MIDI: the plan of a run, and the engine that plays it from the
// audio thread and records each note by the detector's rules.
namespace ventora
{
struct RunSettings
{
    int lowKey = 24, highKey = 84, step = 3;   // C1 to C6, every 3 semitones
    std::vector<int> velocities { 32, 64, 96, 127 };
    int roundRobins = 1;
    double noteSeconds = 2.0, tailSeconds = 3.0, gapSeconds = 0.5;
    int midiChannel = 1;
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

// A finished note's audio, from just before its onset to its end.
struct RunCapture
{
    int noteIndex = 0;
    RunNote note;
    juce::AudioBuffer<float> audio;
    float peak = 0.0f;
    double sampleRate = 0.0;
};

class NoteRunEngine
{
public:
    // Receives every capture on the engine's worker thread, in the order played. Where the
    // captures go (memory, or a journal on disk) is the receiver's business.
    using CaptureSink = std::function<void (RunCapture&&)>;

    explicit NoteRunEngine (CaptureSink sink);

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
    // Returns once every capture finished so far has reached the sink (never the audio thread).
    void waitForPendingCaptures();

    enum class NoteState : std::uint8_t { waiting, playing, captured, silent, cancelled };
    struct Progress
    {
        bool running = false;
        int total = 0, done = 0, silent = 0;
        RunNote current;
        double secondsLeft = 0.0;
    };
    Progress getProgress() const;
    // The notes of the last run, and what became of each.
    std::vector<std::pair<RunNote, NoteState>> getNoteStates() const;

private:
    enum class Phase { idle, gap, sounding };

    void beginRun() noexcept;
    void startNote (juce::MidiBuffer& midi, int offset) noexcept;
    void sendNoteOff (juce::MidiBuffer& midi, int offset) noexcept;
    void recordFrame (const juce::AudioBuffer<float>& input, int numInputChannels, int t) noexcept;
    bool noteHasEnded() noexcept;
    void finishNote (juce::MidiBuffer& midi, int offset) noexcept;
    void stopRun (juce::MidiBuffer& midi, int offset) noexcept;
    void setState (int index, NoteState) noexcept;

    CaptureWorker worker;
    CaptureSink sink;

    // Set by start() while no run is under way; read by the audio thread during the run.
    RunSettings settings;
    std::vector<RunNote> schedule;
    std::unique_ptr<std::atomic<NoteState>[]> states;

    std::atomic<bool> running { false }, startRequested { false }, cancelRequested { false };
    std::atomic<int> currentIndex { 0 }, doneCount { 0 }, silentCount { 0 };
    std::atomic<double> elapsedSeconds { 0.0 };

    // Audio thread.
    double sampleRate = 44100.0;
    int capacity = 0, preRoll = 0, silenceHold = 0, tail = 0;
    int noteLength = 0, tailLimit = 0, gapLength = 0;
    Phase phase = Phase::idle;
    int index = 0, gapLeft = 0, sinceNoteOn = 0, written = 0, onset = -1, lastLoud = 0, quietRun = 0;
    bool noteHeld = false;
    float peak = 0.0f;
    CaptureSlot* slot = nullptr;
    juce::int64 runFrames = 0;
};
} // namespace ventora
