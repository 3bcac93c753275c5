#pragma once

#include "engine/CaptureWorker.h"
#include "export/SampleExport.h"
#include "run/JackMidiOutput.h"
#include "run/NoteRun.h"
#include "run/RunSetup.h"
#include "take/SessionLoader.h"
#include "take/TakeSession.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class OstrelautosamplerAudioProcessor : public juce::AudioProcessor
{
public:
    struct CapturedSample
    {
        juce::AudioBuffer<float> audio;
        float peak = 0.0f;
        float rms = 0.0f;
        double sampleRate = 44100.0;
        int sequence = 0;
        juce::File file; // its take file in the session it was restored from: linked, not rewritten
    };

    static constexpr int maxVelocityLayers = 12;
    static constexpr int maxRoundRobins = 5;
    static constexpr int matrixSize = maxVelocityLayers * maxRoundRobins;
    static constexpr int maxCaptures = 60;
    static constexpr int minRetriggerMs = 20;
    static constexpr int maxRetriggerMs = 500;
    static constexpr float previewGain = 0.85f;

    OstrelautosamplerAudioProcessor();
    ~OstrelautosamplerAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;
    using AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // Commands from the message thread.
    void setListening (bool shouldListen);
    void setRetriggerMs (int ms);
    void setMatrixDimensions (int newVelocityLayers, int newRoundRobins);
    void clearAllCaptures();
    bool startCellPreview (int column, int row);
    bool exportSamplesToFolder (const juce::File& folder, const juce::String& baseName, juce::String& message);
    // The same save with its full outcome (every file's fate, the files replaced) and options.
    ventora::ExportResult exportSamples (const juce::File& folder, const juce::String& baseName,
                                         const ventora::ExportOptions& options = {});
    // The names a save of the current grid would write (for the question before replacing).
    juce::StringArray exportFileNames (const juce::String& baseName, const ventora::ExportOptions& options = {}) const;
    // Captures that a quit would lose: all of them once the grid was captured into or re-dealt
    // since the last save that wrote every cell, else those outside the saved grid.
    int getUnsavedCaptureCount() const;
    float takeInputPeak();
    // CLEAR can be taken back until the next capture or clear: the same captures, order and grid.
    bool canUndoClear() const;
    bool undoClear();

    // Sampling an instrument over MIDI. The run's notes leave as the processor's MIDI output;
    // its captures fill the keyed take, and SAVE writes the instrument while that mode is on.
    // Empty on success, else why the run did not start.
    juce::String startNoteRun (const ventora::RunSettings&);
    void cancelNoteRun() noexcept                  { noteRun.cancel(); }
    bool isNoteRunActive() const noexcept          { return noteRun.isRunning(); }
    ventora::NoteRunEngine::Progress getNoteRunProgress() const { return noteRun.getProgress(); }
    std::vector<std::pair<ventora::RunNote, ventora::NoteRunEngine::NoteState>> getNoteRunStates() const { return noteRun.getNoteStates(); }
    std::vector<ventora::RunNote> getClippedRunNotes() const { return noteRun.getClippedNotes(); }
    const ventora::KeyedTake& getKeyedTake() const noexcept { return take.getKeyedTake(); }
    bool startKeyPreview (int key, int layer, int roundRobin);
    void setInstrumentMode (bool on) noexcept      { take.setInstrumentMode (on); }
    // SAVE, CLEAR and UNDO act on the keyed take: after a run, or while the live take is sorted.
    bool isInstrumentMode() const noexcept         { return take.isInstrumentMode() || isLiveTakeSorted(); }
    // Where the notes go, and what the run panel was last set to (see RunSetup).
    void setMidiOutputProblem (const juce::String& why)     { runSetup.setMidiOutputProblem (why); }
    juce::String getMidiOutputProblem() const               { return runSetup.getMidiOutputProblem(); }
    // The app's own MIDI output (JACK MIDI), handed each block's notes beside the framework's
    // player; null for none. Message thread; the old one goes once no block can use it.
    void setAppMidiSink (std::unique_ptr<ventora::BlockMidiSink>);
    ventora::BlockMidiSink* getAppMidiSink() const noexcept { return appMidiSink.get(); }
    void setRunSettings (const ventora::RunSettings& s)     { runSetup.setSettings (s); }
    ventora::RunSettings getRunSettings() const             { return runSetup.getSettings(); }
    // How loud SAVE writes the samples; kept with the plug-in's state.
    void setSaveLoudness (const ventora::LoudnessChoice& c) { runSetup.setLoudness (c); }
    ventora::LoudnessChoice getSaveLoudness() const         { return runSetup.getLoudness(); }

    // A live take dealt by loudness alone (one sound, the live grid), or sorted by pitch or sound
    // into the keyed take, key by key. Empty on success, else why the choice was refused.
    juce::String setSortChoice (const ventora::SortChoice&);
    ventora::SortChoice getSortChoice() const      { return isLiveTakeSorted() ? take.getKeyedTake().getSortChoice() : ventora::SortChoice {}; }
    bool isLiveTakeSorted() const noexcept         { return liveTakeSorted.load(); }
    bool moveSortedGroup (int fromKey, int toKey)  { return take.moveSortedGroup (fromKey, toKey); }

    // Lock-free readers.
    struct GridSize { int velocityLayers, roundRobins; };
    bool isListening() const noexcept              { return listening.load(); }
    bool isGridFull() const noexcept;
    GridSize getGridSize() const noexcept;
    int getVelocityLayers() const noexcept         { return getGridSize().velocityLayers; }
    int getRoundRobins() const noexcept            { return getGridSize().roundRobins; }
    int getRetriggerMs() const noexcept            { return retriggerMs.load(); }
    int getRetriggerSamples() const noexcept       { return retriggerSamples.load(); }
    double getCurrentSampleRate() const noexcept   { return currentSampleRate.load(); }

    // Readers of the store and the matrix; each takes sampleLock itself.
    int getNumCaptures() const;
    std::array<int, matrixSize> getMatrixSnapshot() const;
    struct CaptureInfo
    {
        float peak = 0.0f, rms = 0.0f;
        int numChannels = 0, numSamples = 0;
        double sampleRate = 0.0;
        int sequence = 0;
    };
    bool getCaptureInfo (int captureIndex, CaptureInfo& info) const;
    bool copyCapture (int captureIndex, CapturedSample& copy) const;

    struct PreviewState { int position = -1, numChannels = 0, numSamples = 0; };
    PreviewState getPreviewState();

    // Audio-thread view of the detector, for code that drives processBlock itself.
    bool isCapturing() const noexcept { return capturing; }
    // Finished captures are stored by a worker thread. Code that drives processBlock itself
    // waits here until every capture finished so far is in the store (never the audio thread).
    void waitForPendingCaptures();
    // For offline tools rendering as fast as they can, before prepareToPlay: how many recording
    // buffers the engine may use. With one, a capture that begins while the worker still
    // finishes the last one waits for it (offline only), and memory stays at one buffer.
    void setRecordingSlots (int count) noexcept { recordingSlots = juce::jlimit (1, CaptureWorker::numSlots, count); }

    // The journal that keeps the take on disk as it is captured. The app and the plug-ins keep
    // one under the user's data folder; other programs (ventora-slice, tests) only when asked.
    void enableJournal (const juce::File& root, const juce::String& owner = "plugin") { take.enableJournal (root, owner); }
    juce::String getSessionId() const              { return take.getSessionId(); }
    juce::File getJournalRoot() const              { return take.getJournalRoot(); }
    bool isTakeProtected() const                   { return take.isProtected(); }
    // Returns once everything journaled so far is on disk.
    void flushJournal();
    // Nothing of this take is to be restored any more: its journal goes.
    void discardJournal()                          { take.discard(); }
    // Replaces the store with a journaled session's captures, grid and retrigger time, and what
    // its last CLEAR took for UNDO. `adopt` continues writing to that session; otherwise this
    // processor's journal starts with links to (or copies of) its files, so the take no longer
    // depends on them. Returns what could not be restored, one line each.
    juce::StringArray restoreSession (const juce::File& sessionFolder, bool adopt);
    // The same, with the session read on a thread of its own and put in place on the message
    // thread, which `done` then hears with the problems; never after this processor is gone.
    void restoreSessionInBackground (const juce::File& sessionFolder, bool adopt,
                                     std::function<void (const juce::StringArray&)> done);
    bool isRestoring() const noexcept { return sessionLoader.isLoading(); }

    // Benchmark builds (VENTORA_LOCK_TIMING) time every lock acquisition of the audio thread;
    // elsewhere longestMicroseconds stays -1. Taking the figures resets them.
    struct LockWaitStats { double longestMicroseconds = -1.0; long long acquisitions = 0, refusals = 0; };
    static LockWaitStats takeLockWaitStats();

    // Derived lengths, valid after prepareToPlay.
    struct DerivedLengths
    {
        int captureChannels, captureCapacity, preRollLength, silenceHoldLength,
            minimumCaptureLength, gapLength, splitWindowLength;
        float envelopeDecay;
    };
    DerivedLengths getDerivedLengths() const noexcept;


    // Every multi-byte sequence complete and with proper continuation bytes, up to a zero byte.
    static bool isWellFormedUtf8 (const char* text, int numBytes) noexcept;
    // Whether a state blob may be handed to the framework's decoder (see setStateInformation).
    static bool isSafeToDecode (const void* data, int sizeInBytes);

    // Lengths in samples derived from seconds: nearest integer, ties to even.
    static int roundToNearestEven (double value) noexcept;
    static int samplesForSeconds (double seconds, double sampleRate) noexcept;
    // max(1, nearest(ms × rate ÷ 1000)), the product formed first so ties round as they should.
    static int samplesForMilliseconds (int milliseconds, double sampleRate) noexcept;

private:
    //==============================================================================
    void resetDetectorState();
    void applyPendingDetectorReset();
    void requestDetectorReset();
    void runDetector (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples);
    void appendFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level);
    int recordPlainFrames (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, int end, float& blockPeak) noexcept;
    template <size_t numChannels>
    int recordPlainFramesOf (const juce::AudioBuffer<float>& buffer, int t, int end, float& blockPeak) noexcept;
    void writePreRollFrames (const juce::AudioBuffer<float>& buffer, int numInputChannels, int from, int to);
    static int findOnsetFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int from, int to, float& peak) noexcept;
    void performRetrigger (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level);
    int findSplitPoint (int end) const;
    bool beginCapture (int preRollSamples);
    void finishCapture (int endSample);
    bool measureCapture (int length) const noexcept;
    void seedCapture (int count) noexcept;
    bool acceptCapture();
    void storeFinishedCapture (CaptureSlot& slot);
    void releaseActiveSlot();
    float rangeLevel (int begin, int end) const noexcept;
    float frameLevel (int frame) const noexcept;
    void mixPreview (juce::AudioBuffer<float>& buffer, int numSamples);
    void raiseInputPeak (float peak) noexcept;
    static float inputMagnitude (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples) noexcept;
    void sendToAppMidiSink (const juce::MidiBuffer&, int numSamples) noexcept;

    void rebuildMatrixLocked();
    void dealStoreLocked (int (&dealt)[matrixSize]) const;
    std::vector<ventora::ExportCell> occupiedCellsLocked() const;
    bool isValidCaptureIndexLocked (int index) const noexcept;
    std::shared_ptr<const CapturedSample> captureInCellLocked (int column, int row) const;
    std::shared_ptr<const CapturedSample> captureAt (int captureIndex) const;
    int applyRetriggerMs (int ms);
    void writeLiveTakeLocked (ventora::CaptureJournal& j) const;
    static void journalCapture (ventora::CaptureJournal& j, const std::shared_ptr<const CapturedSample>& c);
    void journalSave (const juce::File& folder, const ventora::ExportResult& result);
    void stopNoteRunForRestore();
    void clearKeyedTake();
    void stopPreview();
    juce::StringArray applyRestoredSession (ventora::RestoredSession session, const juce::File& sessionFolder, bool adopt);

    //==============================================================================
    // The grid size, the number of captures accepted since the last clear (stored or still
    // with the worker) and the detector's reset epoch change together in one atomic word, so
    // every thread sees a consistent grid and derives "full" from it without a lock.
    struct Ledger
    {
        std::uint32_t epoch;
        int count, columns, rows;

        static Ledger unpack (std::uint64_t word) noexcept;
        std::uint64_t pack() const noexcept;
        bool isFull() const noexcept { return count >= columns * rows; }
    };
    template <typename Change> std::optional<Ledger> tryUpdateLedger (Change&& change) noexcept;
    template <typename Change> Ledger updateLedger (Change&& change) noexcept;
    Ledger loadLedger() const noexcept { return Ledger::unpack (ledger.load()); }
    static bool isBefore (std::uint32_t epoch, std::uint32_t other) noexcept;

    // Guards the preview for a few pointer assignments at a time. The audio thread only tries
    // it (bounded), so it never waits behind the message thread.
    class PreviewLock
    {
    public:
        void lock() noexcept;
        bool tryLockBriefly() noexcept;
        bool tryLockOnce() noexcept { return ! flag.exchange (true, std::memory_order_acquire); }
        void unlock() noexcept { flag.store (false, std::memory_order_release); }

    private:
        std::atomic<bool> flag { false };
    };

    //==============================================================================
    std::atomic<bool> listening { false };
    std::atomic<bool> liveTakeSorted { false };
    std::atomic<std::uint64_t> ledger;
    std::atomic<int> retriggerMs { 70 };
    std::atomic<int> retriggerSamples { 0 };
    std::atomic<float> inputPeak { 0.0f };

    // Stored audio never changes once stored: readers share it instead of copying it.
    mutable std::mutex sampleLock;
    std::vector<std::shared_ptr<const CapturedSample>> captures;
    int matrix[matrixSize];
    std::uint32_t lastClearEpoch = 0;
    std::vector<std::shared_ptr<const CapturedSample>> clearedCaptures; // what CLEAR can give back
    int clearedSequence = 0;

    PreviewLock previewLock;
    std::shared_ptr<const juce::AudioBuffer<float>> previewBuffer;
    int previewPosition = -1;

    std::atomic<double> currentSampleRate { 44100.0 };
    int captureChannels = 2;
    int captureCapacity = 0;
    int preRollLength = 0;
    int silenceHoldLength = 0;
    int minimumCaptureLength = 0;
    int capturePosition = 0;
    int preRollWriteIndex = 0;
    int quietRunLength = 0;
    int nextCaptureSequence = 0;
    // Bumped under sampleLock whenever the grid changes; remembered by a save that wrote it all.
    std::uint64_t gridGeneration = 0, savedGridGeneration = 0;
    int savedCellCount = 0;
    int gapLength = 0;
    int splitWindowLength = 0;
    int lowRunLength = 0;
    float envelope = 0.0f;
    float envelopeDecay = 0.995f;
    int fadeLength = 1, leadInLength = 0, tailLength = 0;
    bool capturing = false;
    // The capture buffer is the audio of the slot being recorded into. A capture takes a free
    // slot as it begins; none is held after one was handed to the worker.
    CaptureSlot* activeSlot = nullptr;
    int recordingSlots = CaptureWorker::numSlots;
    juce::AudioBuffer<float> preRollBuffer, carryBuffer;

    // Hand-over of detector resets from the message thread: every request bumps the ledger's
    // epoch; the audio thread resets when it sees a new one, and a capture begun under an older
    // epoch is never accepted.
    std::uint32_t appliedResetEpoch = 0;
    std::uint32_t captureEpoch = 0;

    bool startPreview (std::shared_ptr<const juce::AudioBuffer<float>> audio, double sampleRate);

    ventora::RunSetup runSetup;
    std::unique_ptr<ventora::BlockMidiSink> appMidiSink;
    std::atomic<ventora::BlockMidiSink*> blockMidiSink { nullptr }; // what the audio thread reads
    // The run's take and the journal of the whole take, under sampleLock (declared before it).
    ventora::TakeSession take { sampleLock, [this] (ventora::CaptureJournal& j) { writeLiveTakeLocked (j); } };
    // Last, so they stop before anything they store into goes away.
    ventora::NoteRunEngine noteRun { [this] (ventora::RunCapture&& capture) { take.addRunCapture (std::move (capture)); },
                                     [this] (const ventora::RunSettings& s, const ventora::RoomFloor& room, int run) { take.startRun (s, room, run); } };
    CaptureWorker worker;
    // Last: gone first, so no session it reads arrives at a processor being torn down.
    ventora::SessionLoader sessionLoader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstrelautosamplerAudioProcessor)
};
