#pragma once

#include "PluginProcessor.h"

#include <functional>
#include <memory>

// Opening a recording and running the capture engine over it, shared by ventora-slice
// and its fuzz target.
namespace ventora
{
struct OpenedRecording
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    // Another reader of the same file, for decoding on a second thread (null when there is none).
    std::unique_ptr<juce::AudioFormatReader> secondReader;
    juce::String error;   // set when reader is null
    juce::String warning; // what the reader will do differently from what the file declares
};

// Reads the stream with the framework's formats (WAV, AIFF, FLAC, Ogg Vorbis). Refuses anything
// but mono or stereo, chunks that run past the end of the stream, sample formats the readers
// cannot read exactly, and headers that declare more audio than the stream holds. An audio
// chunk cut short by the end of the stream is read as far as it goes, with a warning.
OpenedRecording openRecording (std::unique_ptr<juce::InputStream> stream, const juce::String& displayName);

struct SliceResult
{
    bool stoppedEarly = false;
    double stoppedAtSeconds = 0.0;
    // A read the reader reported as failed: nothing from that block reached the engine.
    bool readFailed = false;
    juce::int64 failedAtSample = 0;
};

// openRecording on a regular file (a pipe or a device is refused: its reads cannot seek). A 16- or 24-bit PCM WAV file is then read with large direct reads,
// giving the same samples faster, and gets a second reader.
OpenedRecording openRecordingFile (const juce::File& file);

// "cannot read NAME at sample N (T s)"
juce::String describeReadFailure (const juce::String& displayName, juce::int64 sample, double sampleRate);

// Gives the processor the recording's layout and rate; grid and retrigger go through its setters.
void prepareProcessorFor (OstrelautosamplerAudioProcessor& processor, const juce::AudioFormatReader& reader,
                          int columns, int rows, int retriggerMs, int blockSize, int recordingSlots = 1);

// Feeds the recording through processBlock as live input, stopping early once the grid is
// full, then feeds silence until no capture is in progress. Stops at the first failed read
// without finishing the capture in progress.
SliceResult feedRecording (OstrelautosamplerAudioProcessor& processor, juce::AudioFormatReader& reader, int blockSize,
                           const std::function<void (juce::int64 done, juce::int64 total)>& onProgress = {},
                           juce::AudioFormatReader* secondReader = nullptr);
} // namespace ventora
