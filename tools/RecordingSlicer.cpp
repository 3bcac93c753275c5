#include "RecordingSlicer.h"
#include "RecordingContainer.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

namespace ventora
{
namespace
{
// Compressed formats can hold long stretches of silence in few bytes, but not unboundedly.
constexpr juce::int64 maxCompressedSamplesPerByte = 512;

bool isUncompressed (const juce::AudioFormatReader& reader)
{
    return reader.getFormatName().containsIgnoreCase ("WAV") || reader.getFormatName().containsIgnoreCase ("AIFF");
}

int bytesPerFrame (const juce::AudioFormatReader& reader)
{
    return (int) reader.numChannels * std::max (1, (int) reader.bitsPerSample / 8);
}

juce::String declaredTooLong (const juce::AudioFormatReader& reader, juce::int64 streamBytes)
{
    const auto frames = reader.lengthInSamples;
    const auto bound = isUncompressed (reader) ? streamBytes / std::max<juce::int64> (1, bytesPerFrame (reader))
                                               : streamBytes * maxCompressedSamplesPerByte;
    if (frames <= bound)
        return {};
    return "declares " + juce::String (frames) + " samples but the file holds at most " + juce::String (bound)
           + " (truncated or damaged)";
}

// The framework's WAV and AIFF readers copy 8, 16, 24 and 32-bit integers and 32-bit floats. For
// any other width they copy nothing and still report success, and a float tag on another width
// has them read the integers as float bit patterns.
juce::String unreadableSamples (const juce::AudioFormatReader& reader)
{
    const auto bits = reader.bitsPerSample;
    const bool readable = reader.usesFloatingPointData ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (! isUncompressed (reader) || readable)
        return {};
    return "holds " + juce::String (bits) + (reader.usesFloatingPointData ? "-bit floating-point" : "-bit PCM")
           + " samples, which cannot be read exactly (8, 16, 24 or 32-bit PCM and 32-bit float can)";
}

// A recording whose audio chunk runs past the end of the file is read as far as it goes.
juce::String shortenToWhatIsThere (juce::AudioFormatReader& reader, const ContainerCheck& check, const juce::String& displayName)
{
    const auto present = check.audioBytesPresent / bytesPerFrame (reader);
    if (present >= reader.lengthInSamples)
        return {};
    const auto declared = reader.lengthInSamples;
    reader.lengthInSamples = present;
    return displayName + " is cut short: it declares " + juce::String (declared) + " samples and holds "
           + juce::String (present) + "; reading those";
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
    const auto container = checkContainer (*stream);
    if (container.problem.isNotEmpty())
    {
        result.error = displayName + " " + container.problem;
        return result;
    }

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
    else if (const auto unreadable = unreadableSamples (*reader); unreadable.isNotEmpty())
        result.error = displayName + " " + unreadable;
    else
    {
        if (container.isCutShort() && isUncompressed (*reader))
            result.warning = shortenToWhatIsThere (*reader, container, displayName);
        if (const auto tooLong = declaredTooLong (*reader, streamBytes); tooLong.isNotEmpty())
            result.error = displayName + " " + tooLong;
        else
            result.reader = std::move (reader);
    }
    return result;
}

namespace
{
// Reads the frames of a 16- or 24-bit PCM WAV file with large reads straight from the file,
// converting each sample in one step to exactly the float the framework's WAV reader gives (its
// integer, times the same scale). It reports floating-point data, so the base class passes the
// floats through untouched. The framework's reader fetches a few kilobytes per read and
// converts in two passes through a generic path: that was most of ventora-slice's time.
class DirectPcmWavReader final : public juce::AudioFormatReader
{
public:
    DirectPcmWavReader (std::unique_ptr<juce::FileInputStream> file, const juce::AudioFormatReader& details,
                        juce::int64 dataStart, int frameBytes)
        : AudioFormatReader (file.get(), details.getFormatName()),
          stream (*file.release()), dataChunkStart (dataStart), bytesPerFrame (frameBytes)
    {
        sampleRate = details.sampleRate;
        bitsPerSample = details.bitsPerSample;
        lengthInSamples = details.lengthInSamples;
        numChannels = details.numChannels;
        usesFloatingPointData = true; // what readSamples delivers
    }

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer,
                                           startSampleInFile, numSamples, lengthInSamples);
        while (numSamples > 0)
        {
            const int n = std::min (numSamples, maxFramesPerRead);
            if (! readFrames (startSampleInFile, n))
                return false;
            for (int ch = 0; ch < std::min (numDestChannels, (int) numChannels); ++ch)
                if (destSamples[ch] != nullptr)
                    convertChannel (ch, reinterpret_cast<float*> (destSamples[ch] + startOffsetInDestBuffer), n);
            startOffsetInDestBuffer += n;
            startSampleInFile += n;
            numSamples -= n;
        }
        return true;
    }

private:
    static constexpr int maxFramesPerRead = 32768;

    // Like the framework's reader, frames past the end of the file read as silence; a read the
    // file system reports as failed fails.
    bool readFrames (juce::int64 start, int numFrames)
    {
        const auto bytes = (size_t) numFrames * (size_t) bytesPerFrame;
        if (rawSize < bytes)
        {
            raw.calloc (bytes + sizeof (juce::uint32)); // the last sample's word reaches past the frames
            rawSize = bytes;
        }
        if (! stream.setPosition (dataChunkStart + start * bytesPerFrame))
            return false;
        const auto got = std::max (0, stream.read (raw, (int) bytes));
        std::memset (raw + got, 0, bytes - (size_t) got);
        return stream.getStatus().wasOk();
    }

    // The framework's Int16 and Int24 to Int32 (the sample's bytes at the top of the word),
    // then its fixed-to-float scale. A 24-bit sample is loaded as a whole little-endian word
    // whose fourth byte the shift drops.
    void convertChannel (int channel, float* dest, int numFrames) const noexcept
    {
        const char* src = raw.get() + channel * (int) (bitsPerSample / 8);
        if (bitsPerSample == 24)
            convert24 (src, bytesPerFrame, dest, numFrames);
        else
            convert16 (src, bytesPerFrame, dest, numFrames);
    }

    static constexpr float fixedToFloat = 1.0f / static_cast<float> (0x7fffffff);

    static void convert24 (const char* src, int stride, float* dest, int numFrames) noexcept
    {
        for (int i = 0; i < numFrames; ++i, src += stride)
            dest[i] = (float) (int) (juce::ByteOrder::littleEndianInt (src) << 8) * fixedToFloat;
    }

    static void convert16 (const char* src, int stride, float* dest, int numFrames) noexcept
    {
        for (int i = 0; i < numFrames; ++i, src += stride)
            dest[i] = (float) (int) ((juce::uint32) juce::ByteOrder::littleEndianShort (src) << 16) * fixedToFloat;
    }

    juce::FileInputStream& stream; // owned by the base class as its input
    const juce::int64 dataChunkStart;
    const int bytesPerFrame;
    juce::HeapBlock<char> raw;
    size_t rawSize = 0;
};

// Where the framework's memory-mapped WAV reader found the sample data (the fields are protected;
// a member pointer named through a derived class reads them without ever mapping the file).
struct WavDataLayout : juce::MemoryMappedAudioFormatReader
{
    static juce::int64 dataStart (const juce::MemoryMappedAudioFormatReader& r) { return r.*(&WavDataLayout::dataChunkStart); }
    static juce::int64 dataBytes (const juce::MemoryMappedAudioFormatReader& r) { return r.*(&WavDataLayout::dataLength); }
    static int frameBytes (const juce::MemoryMappedAudioFormatReader& r) { return r.*(&WavDataLayout::bytesPerFrame); }
};

// Where the samples of a 16- or 24-bit PCM WAV file that `reader` has opened lie, as the
// framework's own WAV parser found them; nothing for any other file.
struct PcmWavData
{
    juce::int64 start = 0;
    int frameBytes = 0;
};

std::optional<PcmWavData> findPcmWavData (const juce::File& file, const juce::AudioFormatReader& reader)
{
    if (! reader.getFormatName().containsIgnoreCase ("WAV") || reader.usesFloatingPointData
        || (reader.bitsPerSample != 16 && reader.bitsPerSample != 24))
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::MemoryMappedAudioFormatReader> layout (wav.createMemoryMappedReader (file));
    if (layout == nullptr || layout->numChannels != reader.numChannels || layout->bitsPerSample != reader.bitsPerSample
        || layout->lengthInSamples != reader.lengthInSamples || layout->usesFloatingPointData)
        return {};

    const PcmWavData data { WavDataLayout::dataStart (*layout), WavDataLayout::frameBytes (*layout) };
    if (data.frameBytes != (int) (reader.numChannels * reader.bitsPerSample / 8) || data.start < 0
        || WavDataLayout::dataBytes (*layout) < reader.lengthInSamples * data.frameBytes)
        return {};
    return data;
}

std::unique_ptr<juce::AudioFormatReader> openDirectPcmWav (const juce::File& file, const juce::AudioFormatReader& details,
                                                           const PcmWavData& data)
{
    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (! stream->openedOk())
        return {};
    return std::make_unique<DirectPcmWavReader> (std::move (stream), details, data.start, data.frameBytes);
}

bool isRegularFile (const juce::File& file)
{
   #if JUCE_WINDOWS
    return file.existsAsFile();
   #else
    struct stat info;
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
   #endif
}
} // namespace

OpenedRecording openRecordingFile (const juce::File& file)
{
    if (! isRegularFile (file))
    {
        OpenedRecording refused;
        refused.error = file.getFullPathName() + " is not a regular file (a pipe or a device cannot be read here: save it to a file first)";
        return refused;
    }
    // The framework's readers fetch a few kilobytes at a time; a buffer in front saves most reads.
    std::unique_ptr<juce::InputStream> input (file.createInputStream());
    if (input != nullptr)
        input = std::make_unique<juce::BufferedInputStream> (input.release(), 256 * 1024, true);
    auto opened = openRecording (std::move (input), file.getFullPathName());
    if (opened.reader == nullptr)
        return opened;
    const auto data = findPcmWavData (file, *opened.reader);
    if (! data)
        return opened;
    if (auto direct = openDirectPcmWav (file, *opened.reader, *data))
    {
        opened.secondReader = openDirectPcmWav (file, *opened.reader, *data);
        opened.reader = std::move (direct);
    }
    return opened;
}

juce::String describeReadFailure (const juce::String& displayName, juce::int64 sample, double sampleRate)
{
    return "cannot read " + displayName + " at sample " + juce::String (sample) + " ("
           + juce::String ((double) sample / sampleRate, 3) + " s)";
}

void prepareProcessorFor (OstrelautosamplerAudioProcessor& processor, const juce::AudioFormatReader& reader,
                          int columns, int rows, int retriggerMs, int blockSize, int recordingSlots)
{
    const auto set = reader.numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    OstrelautosamplerAudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    processor.setBusesLayout (layout);
    processor.setMatrixDimensions (columns, rows);
    processor.setRetriggerMs (retriggerMs);
    // An offline render as fast as the file decodes: the worker finishes each capture while
    // the engine reads on, in the one recording buffer (or more, when finishing takes longer).
    processor.setNonRealtime (true);
    processor.setRecordingSlots (recordingSlots);
    processor.prepareToPlay (reader.sampleRate, blockSize);
    processor.setListening (true);
}

namespace
{
// Decodes the recording ahead of the engine on a thread of its own, so decoding and detection
// overlap. Given a second reader of the same file, the engine decodes chunks too while it would
// otherwise wait for one. A chunk whose read fails is read again block by block, so the failure
// is placed at the block the engine would have met it in; nothing after it reaches the engine.
class ReadAhead
{
public:
    // Chunks of whole blocks, about `chunkFrames` long, and as many as fit in `aheadFrames`
    // (at least two): small chunks let the decoding run further ahead while the engine is busy
    // with a capture, and catch up while it only waits for the next hit.
    ReadAhead (juce::AudioFormatReader& reader, juce::AudioFormatReader* engineReader, int block, int chunkFrames, int aheadFrames)
        : length (reader.lengthInSamples), blockSize (block), chunkLength (block * std::max (1, chunkFrames / block)),
          chunks ((size_t) std::max (2, aheadFrames / chunkLength)), readerForEngine (engineReader)
    {
        // Cleared once: no frame the engine is given was left unwritten by a reader.
        for (auto& c : chunks)
        {
            c.audio.setSize ((int) reader.numChannels, chunkLength);
            c.audio.clear();
        }
        thread = std::thread ([this, &reader] { run (reader); });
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
        for (;;)
        {
            auto& c = slotOf (consumed);
            if (c.ready)
                return &c;
            if (isPastEnd (consumed))
                return nullptr;
            if (readerForEngine != nullptr && canClaim())
                decodeNext (*readerForEngine, lock);
            else
                changed.wait (lock);
        }
    }

    void release()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            slotOf (consumed).ready = false;
            ++consumed;
        }
        changed.notify_all();
    }

private:
    Chunk& slotOf (juce::int64 index) { return chunks[(size_t) (index % (juce::int64) chunks.size())]; }

    // Under the mutex: no chunk with this index will come.
    bool isPastEnd (juce::int64 index) const
    {
        return index * chunkLength >= length || stopping || (firstFailed >= 0 && index > firstFailed);
    }

    // Under the mutex: the next chunk to decode has a free place in the ring.
    bool canClaim() const
    {
        return ! isPastEnd (nextToDecode) && nextToDecode - consumed < (juce::int64) chunks.size();
    }

    // Called with the mutex held and a chunk to claim; decodes it without the mutex.
    void decodeNext (juce::AudioFormatReader& reader, std::unique_lock<std::mutex>& lock)
    {
        const auto index = nextToDecode++;
        auto& c = slotOf (index); // the claimer's alone until it is marked ready
        lock.unlock();
        fill (reader, c, index * chunkLength);
        lock.lock();
        c.ready = true;
        if (c.failedAt >= 0 && (firstFailed < 0 || index < firstFailed))
            firstFailed = index;
    }

    void run (juce::AudioFormatReader& reader)
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            changed.wait (lock, [this] { return canClaim() || isPastEnd (nextToDecode); });
            if (isPastEnd (nextToDecode))
                return;
            decodeNext (reader, lock);
            changed.notify_all();
        }
    }

    void fill (juce::AudioFormatReader& reader, Chunk& c, juce::int64 start)
    {
        const int channels = c.audio.getNumChannels();
        c.start = start;
        c.length = (int) std::min<juce::int64> (chunkLength, length - start);
        c.failedAt = -1;
        if (reader.read (&c.audio, 0, c.length, start, true, channels > 1))
            return;
        for (int offset = 0; offset < c.length; offset += blockSize)
        {
            const int n = std::min (blockSize, c.length - offset);
            if (! reader.read (&c.audio, offset, n, start + offset, true, channels > 1))
            {
                c.audio.clear (offset, chunkLength - offset); // whatever the failed reads left
                c.length = offset;
                c.failedAt = start + offset;
                return;
            }
        }
    }

    const juce::int64 length;
    const int blockSize, chunkLength;
    std::vector<Chunk> chunks;
    juce::AudioFormatReader* const readerForEngine;
    juce::int64 consumed = 0, nextToDecode = 0, firstFailed = -1;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
};
} // namespace

SliceResult feedRecording (OstrelautosamplerAudioProcessor& processor, juce::AudioFormatReader& reader, int blockSize,
                           const std::function<void (juce::int64, juce::int64)>& onProgress,
                           juce::AudioFormatReader* secondReader)
{
    const int channels = (int) reader.numChannels;
    const juce::int64 total = reader.lengthInSamples;

    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;
    SliceResult result;

    {
        // 64k frames ahead at most: 512 KB of stereo audio.
        ReadAhead readAhead (reader, secondReader, blockSize, 4096, 65536);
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
                processor.waitForPendingCaptures(); // the captures before it are kept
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
