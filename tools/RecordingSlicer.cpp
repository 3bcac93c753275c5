#include "RecordingSlicer.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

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

namespace
{
// Decodes the recording on a thread of its own, a chunk ahead of the engine, so decoding and
// detection overlap. A chunk whose read fails is read again block by block, so the failure is
// placed at the block the engine would have met it in.
class ReadAhead
{
public:
    ReadAhead (juce::AudioFormatReader& r, int block, int chunkBlocks)
        : reader (r), blockSize (block), chunkLength (block * chunkBlocks), channels ((int) r.numChannels)
    {
        for (auto& c : chunks)
            c.audio.setSize (channels, chunkLength);
        thread = std::thread ([this] { run(); });
    }

    ~ReadAhead()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    struct Chunk
    {
        juce::AudioBuffer<float> audio;
        juce::int64 start = 0;
        int length = 0;                 // frames that were read
        juce::int64 failedAt = -1;      // the block whose read failed, or -1
        bool ready = false;
    };

    // The next chunk in order, or nullptr at the end; give it back with release() when done.
    Chunk* next()
    {
        std::unique_lock<std::mutex> lock (mutex);
        auto& c = chunks[(size_t) (consumed % 2)];
        changed.wait (lock, [&] { return c.ready || finished (consumed); });
        return c.ready ? &c : nullptr;
    }

    void release()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            chunks[(size_t) (consumed % 2)].ready = false;
            ++consumed;
        }
        changed.notify_all();
    }

private:
    bool finished (juce::int64 index) const { return index * chunkLength >= reader.lengthInSamples || stopping || readFailed; }

    void run()
    {
        for (juce::int64 index = 0;; ++index)
        {
            auto& c = chunks[(size_t) (index % 2)];
            {
                std::unique_lock<std::mutex> lock (mutex);
                changed.wait (lock, [&] { return ! c.ready || stopping; });
                if (finished (index))
                    break;
            }
            fill (c, index * chunkLength);
            {
                const std::lock_guard<std::mutex> lock (mutex);
                c.ready = true;
                readFailed = c.failedAt >= 0;
            }
            changed.notify_all();
            if (c.failedAt >= 0)
                break;
        }
    }

    void fill (Chunk& c, juce::int64 start)
    {
        c.start = start;
        c.length = (int) std::min<juce::int64> (chunkLength, reader.lengthInSamples - start);
        c.failedAt = -1;
        if (reader.read (&c.audio, 0, c.length, start, true, channels > 1))
            return;
        for (int offset = 0; offset < c.length; offset += blockSize)
        {
            const int n = std::min (blockSize, c.length - offset);
            if (! reader.read (&c.audio, offset, n, start + offset, true, channels > 1))
            {
                c.length = offset;
                c.failedAt = start + offset;
                return;
            }
        }
    }

    juce::AudioFormatReader& reader;
    const int blockSize, chunkLength, channels;
    std::array<Chunk, 2> chunks;
    juce::int64 consumed = 0;
    bool stopping = false, readFailed = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
};
} // namespace

SliceResult feedRecording (OstrelautosamplerAudioProcessor& processor, juce::AudioFormatReader& reader, int blockSize,
                           const std::function<void (juce::int64, juce::int64)>& onProgress)
{
    const int channels = (int) reader.numChannels;
    const juce::int64 total = reader.lengthInSamples;

    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;
    SliceResult result;

    {
        // About 32k frames a chunk: few reads, and little memory.
        ReadAhead readAhead (reader, blockSize, std::max (1, 32768 / blockSize));
        for (auto* chunk = readAhead.next(); chunk != nullptr; chunk = readAhead.next())
        {
            for (int offset = 0; offset < chunk->length; offset += blockSize)
            {
                const auto pos = chunk->start + offset;
                if (processor.isGridFull())
                {
                    result.stoppedEarly = true;
                    result.stoppedAtSeconds = (double) pos / reader.sampleRate;
                    break;
                }
                const int n = std::min (blockSize, chunk->length - offset);
                float* refs[2] = {};
                for (int ch = 0; ch < channels; ++ch)
                    refs[ch] = chunk->audio.getWritePointer (ch, offset);
                block.setDataToReferTo (refs, channels, n);
                processor.processBlock (block, midi);
                if (onProgress)
                    onProgress (pos + n, total);
            }
            if (result.stoppedEarly)
                break;
            if (chunk->failedAt >= 0)
            {
                result.readFailed = true;
                result.failedAtSample = chunk->failedAt;
                return result;
            }
            readAhead.release();
        }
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
