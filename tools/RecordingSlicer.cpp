#include "RecordingSlicer.h"

namespace ventora
{
namespace
{
// Compressed formats can hold long stretches of silence in few bytes, but not unboundedly.
constexpr juce::int64 maxCompressedSamplesPerByte = 512;

juce::String declaredTooLong (const juce::AudioFormatReader& reader, juce::int64 streamBytes)
{
    const bool uncompressed = reader.getFormatName().containsIgnoreCase ("WAV") || reader.getFormatName().containsIgnoreCase ("AIFF");
    const auto frames = reader.lengthInSamples;
    const auto bytesPerFrame = (juce::int64) reader.numChannels * std::max (1, (int) reader.bitsPerSample / 8);
    const auto bound = uncompressed ? streamBytes / std::max<juce::int64> (1, bytesPerFrame)
                                    : streamBytes * maxCompressedSamplesPerByte;
    if (frames <= bound)
        return {};
    return "declares " + juce::String (frames) + " samples but the file holds at most " + juce::String (bound)
           + " (truncated or damaged)";
}
} // namespace

OpenedRecording openRecording (std::unique_ptr<juce::InputStream> stream, const juce::String& displayName)
{
    OpenedRecording result;
    if (stream == nullptr)
    {
        result.error = "cannot open " + displayName;
        return result;
    }
    const auto streamBytes = stream->getTotalLength();

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (stream)));

    if (reader == nullptr)
        result.error = "cannot read audio from " + displayName + " (not a WAV, AIFF, FLAC or Ogg Vorbis file, or damaged)";
    else if (reader->numChannels != 1 && reader->numChannels != 2)
        result.error = "unsupported channel count " + juce::String (reader->numChannels) + " (mono and stereo only): " + displayName;
    else if (! (reader->sampleRate >= 1.0 && reader->sampleRate <= 1.0e6))
        result.error = "unusable sample rate " + juce::String (reader->sampleRate) + " in " + displayName;
    else if (reader->lengthInSamples < 0)
        result.error = "unusable length in " + displayName;
    else if (const auto tooLong = declaredTooLong (*reader, streamBytes); tooLong.isNotEmpty())
        result.error = displayName + " " + tooLong;
    else
        result.reader = std::move (reader);
    return result;
}

juce::String describeReadFailure (const juce::String& displayName, juce::int64 sample, double sampleRate)
{
    return "cannot read " + displayName + " at sample " + juce::String (sample) + " ("
           + juce::String ((double) sample / sampleRate, 3) + " s)";
}

void prepareProcessorFor (OstrelautosamplerAudioProcessor& processor, const juce::AudioFormatReader& reader,
                          int columns, int rows, int retriggerMs, int blockSize)
{
    const auto set = reader.numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    OstrelautosamplerAudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    processor.setBusesLayout (layout);
    processor.setMatrixDimensions (columns, rows);
    processor.setRetriggerMs (retriggerMs);
    // An offline render as fast as the file decodes: captures are finished right here.
    processor.setNonRealtime (true);
    processor.setFinishesCapturesInline (true);
    processor.prepareToPlay (reader.sampleRate, blockSize);
    processor.setListening (true);
}

SliceResult feedRecording (OstrelautosamplerAudioProcessor& processor, juce::AudioFormatReader& reader, int blockSize,
                           const std::function<void (juce::int64, juce::int64)>& onProgress)
{
    const int channels = (int) reader.numChannels;
    const juce::int64 total = reader.lengthInSamples;

    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;
    SliceResult result;

    for (juce::int64 pos = 0; pos < total; pos += blockSize)
    {
        if (processor.isGridFull())
        {
            result.stoppedEarly = true;
            result.stoppedAtSeconds = (double) pos / reader.sampleRate;
            break;
        }
        const int n = (int) std::min<juce::int64> (blockSize, total - pos);
        block.setSize (channels, n, false, false, true);
        if (! reader.read (&block, 0, n, pos, true, channels > 1))
        {
            result.readFailed = true;
            result.failedAtSample = pos;
            return result;
        }
        processor.processBlock (block, midi);
        if (onProgress)
            onProgress (pos + n, total);
    }

    // Silence finishes a hit at the very end the way the detector finishes any hit.
    block.setSize (channels, blockSize, false, false, true);
    while (processor.isCapturing() && processor.isListening())
    {
        block.clear();
        processor.processBlock (block, midi);
    }
    processor.waitForPendingCaptures();
    return result;
}
} // namespace ventora
