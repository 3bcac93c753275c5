#pragma once

#include "SampleExport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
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
    using AudioProcessor::processBlock;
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

    // Lock-free readers.
    bool isListening() const noexcept              { return listening.load(); }
    bool isGridFull() const noexcept               { return gridFull.load(); }
    int getVelocityLayers() const noexcept         { return velocityLayers.load(); }
    int getRoundRobins() const noexcept            { return roundRobins.load(); }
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

    // Derived lengths, valid after prepareToPlay.
    struct DerivedLengths
    {
        int captureChannels, captureCapacity, preRollLength, silenceHoldLength,
            minimumCaptureLength, gapLength, splitWindowLength;
        float envelopeDecay;
    };
    DerivedLengths getDerivedLengths() const noexcept;

    // Exported file names: base + "_v03_rr02.wav"; the base made legal, "autosample" when empty.
    static juce::String exportBaseName (const juce::String& baseName);
    static juce::String exportFileName (const juce::String& legalBase, int velocityIndex, int roundRobinIndex);

    // Every multi-byte sequence complete and with proper continuation bytes, up to a zero byte.
    static bool isWellFormedUtf8 (const char* text, int numBytes) noexcept;
    // Whether a state blob may be handed to the framework's decoder (see setStateInformation).
    static bool isSafeToDecode (const void* data, int sizeInBytes);

    // Lengths in samples derived from seconds: nearest integer, ties to even.
    static int roundToNearestEven (double value) noexcept;
    static int samplesForSeconds (double seconds, double sampleRate) noexcept;

private:
    //==============================================================================
    void resetDetectorState();
    void applyPendingDetectorReset();
    void requestDetectorReset();
    void runDetector (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples);
    void appendFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level);
    void writePreRollFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t);
    void performRetrigger (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level);
    int findSplitPoint (int end) const;
    void beginCapture (int preRollSamples);
    void finishCapture (int endSample);
    void addCaptureLocked (CapturedSample&& entry);
    void mixPreview (juce::AudioBuffer<float>& buffer, int numSamples);
    void raiseInputPeak (float peak) noexcept;
    static float inputMagnitude (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples) noexcept;

    void rebuildMatrixLocked();
    void updateGridFullLocked();
    void stopListeningIfGridFull();
    bool isValidCaptureIndexLocked (int index) const noexcept;
    void clearCaptureBuffer();

    //==============================================================================
    std::atomic<bool> listening { false };
    std::atomic<bool> gridFull { false };
    std::atomic<int> velocityLayers { maxVelocityLayers };
    std::atomic<int> roundRobins { maxRoundRobins };
    std::atomic<int> retriggerMs { 70 };
    std::atomic<int> retriggerSamples { 0 };
    std::atomic<float> inputPeak { 0.0f };

    mutable std::mutex sampleLock;
    std::vector<CapturedSample> captures;
    int matrix[matrixSize];

    std::mutex previewLock;
    juce::AudioBuffer<float> previewBuffer;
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
    bool capturing = false;
    juce::AudioBuffer<float> captureBuffer, preRollBuffer, carryBuffer;

    // Hand-over of detector resets from the message thread: every request bumps
    // the epoch; the audio thread resets when it sees a new one, and a capture
    // begun under an older epoch is never stored.
    std::atomic<std::uint32_t> detectorResetEpoch { 0 };
    std::uint32_t appliedResetEpoch = 0;
    std::uint32_t captureEpoch = 0;
    // Samples of captureBuffer that may be non-zero, so clearing touches only those.
    int captureBufferDirtyLength = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstrelautosamplerAudioProcessor)
};
