#include "export/SampleExport.h"
#include "export/InstrumentPresets.h"
#include "export/PresetWriter.h"
#include "export/HydrogenKit.h"
#include "export/SoundFontWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#if JUCE_USE_SSE_INTRINSICS
 #include <emmintrin.h>
#endif

#if JUCE_WINDOWS
 #include <io.h>
#else
 #include <fcntl.h>
 #include <unistd.h>
#endif

namespace ventora
{
namespace
{
juce::String errnoText (int error)
{
    return juce::String (std::strerror (error));
}

constexpr size_t maxFileNameBytes = 255; // ext4, XFS, Btrfs, tmpfs, APFS, NTFS (in their own units)

size_t utf8Bytes (const juce::String& text)
{
    return text.getNumBytesAsUTF8();
}

// ".NAME.part", or for a name too long to take that, a short name of our own, unique per target.
juce::String temporaryName (const juce::String& targetName, int attempt)
{
    const auto suffix = ".part" + (attempt == 0 ? juce::String() : juce::String (attempt));
    const auto beside = "." + targetName + suffix;
    if (utf8Bytes (beside) <= maxFileNameBytes)
        return beside;
    return ".ventora-" + juce::String::toHexString (targetName.hashCode64()) + suffix;
}

// Creates a new, empty file beside the target under a name nobody uses yet, so an existing
// file (someone's, or a leftover of a crash) is never opened or overwritten.
juce::File createTemporaryBeside (const juce::File& target, juce::String& error)
{
    const auto folder = target.getParentDirectory();
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto temporary = exportTarget (folder, temporaryName (target.getFileName(), attempt));
       #if JUCE_WINDOWS
        if (temporary.exists())
            continue;
        if (temporary.create().wasOk())
            return temporary;
        error = "cannot create a temporary file";
        return {};
       #else
        const int fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            ::close (fd);
            return temporary;
        }
        if (errno != EEXIST)
        {
            error = "cannot create a temporary file (" + errnoText (errno) + ")";
            return {};
        }
       #endif
    }
    error = "cannot create a temporary file (every name is taken)";
    return {};
}


// Converts `audio` a block at a time and hands the integers to the writer.
bool writeAudio (juce::AudioFormatWriter& writer, const juce::AudioBuffer<float>& audio)
{
    constexpr int blockLength = 4096;
    const int channels = audio.getNumChannels();
    std::vector<int> scratch ((size_t) (blockLength * channels));
    std::vector<const int*> pointers ((size_t) channels + 1, nullptr);
    for (int ch = 0; ch < channels; ++ch)
        pointers[(size_t) ch] = scratch.data() + ch * blockLength;

    for (int start = 0; start < audio.getNumSamples(); start += blockLength)
    {
        const int n = std::min (blockLength, audio.getNumSamples() - start);
        for (int ch = 0; ch < channels; ++ch)
            floatsToWriterInts (scratch.data() + ch * blockLength, audio.getReadPointer (ch, start), n);
        if (! writer.write (pointers.data(), n))
            return false;
    }
    return true;
}

int frameCount (const ExportCell& cell)
{
    return cell.audio != nullptr ? cell.audio->getNumSamples() : cell.numSamples;
}

// The sampler chunk of a run's note: its key as the MIDI unity note and, for a sustained note,
// one forward loop (its end the loop's last frame), as samplers and editors read them.
juce::MemoryBlock samplerChunk (const ExportCell& cell)
{
    juce::MemoryOutputStream out;
    const bool looped = cell.loop.isValid();
    out.writeInt (0); // manufacturer
    out.writeInt (0); // product
    out.writeInt ((int) std::lround (1.0e9 / cell.sampleRate)); // the sample period in ns
    out.writeInt (cell.key);
    out.writeInt (0); // pitch fraction
    out.writeInt (0); // SMPTE format
    out.writeInt (0); // SMPTE offset
    out.writeInt (looped ? 1 : 0);
    out.writeInt (0); // sampler data
    if (looped)
    {
        out.writeInt (0); // identifier
        out.writeInt (0); // forward
        out.writeInt (cell.loop.start);
        out.writeInt (cell.loop.end - 1);
        out.writeInt (0); // fraction
        out.writeInt (0); // play count: for ever
    }
    return out.getMemoryBlock();
}

// Appends a chunk to a finished WAV file and counts it in the RIFF size.
bool appendChunk (const juce::File& file, const char* name, const juce::MemoryBlock& data)
{
    juce::FileOutputStream out (file);
    if (! out.openedOk())
        return false;
    out.write (name, 4);
    out.writeInt ((int) data.getSize());
    out.write (data.getData(), data.getSize());
    if ((data.getSize() & 1) != 0)
        out.writeByte (0);
    const auto size = out.getPosition();
    return out.setPosition (4) && out.writeInt ((int) (size - 8)) && out.getStatus().wasOk();
}

juce::String writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, const ExportCell& cell)
{
    auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
    if (! stream->openedOk())
        return "cannot open (" + stream->getStatus().getErrorMessage() + ")";
    stream->setPosition (0);

    juce::WavAudioFormat wav;
    const auto layout = juce::AudioChannelSet::canonicalChannelSet (audio.getNumChannels());
    auto* raw = stream.get();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (raw, cell.sampleRate, layout, 24, {}, 0));
    if (writer == nullptr)
        return "cannot make a WAV writer for " + juce::String (audio.getNumChannels()) + " channels at "
               + juce::String (cell.sampleRate) + " Hz";
    stream.release(); // the writer owns it now

    // Not the streams' flush(): the framework's file stream syncs to disk there.
    const bool ok = audio.getNumSamples() == 0 || writeAudio (*writer, audio);
    const auto expectedEnd = raw->getPosition();
    const auto status = raw->getStatus();
    writer.reset(); // completes the header, writes out the buffer and closes the file

    if (! status.wasOk())
        return status.getErrorMessage().isNotEmpty() ? status.getErrorMessage() : juce::String ("write failed");
    if (! ok)
        return "write failed";

    // A short write is not always reported by the stream (a full disk, a file-size limit):
    // the size and the header read back decide.
    const auto size = file.getSize();
    if (size < expectedEnd || size > expectedEnd + 1) // the writer may add one pad byte
        return "incomplete (" + juce::String (size) + " of " + juce::String (expectedEnd) + " bytes on disk)";
    if (cell.key >= 0)
    {
        const auto chunk = samplerChunk (cell);
        const auto withChunk = size + 8 + (juce::int64) ((chunk.getSize() + 1) & ~(size_t) 1);
        if (! appendChunk (file, "smpl", chunk) || file.getSize() != withChunk)
            return "incomplete (the sampler chunk could not be written)";
    }

    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr || reader->bitsPerSample != 24 || (int) reader->numChannels != audio.getNumChannels()
        || reader->lengthInSamples != audio.getNumSamples()
        || juce::roundToInt (reader->sampleRate) != (int) (juce::uint32) cell.sampleRate)
        return "the header read back does not match what was written";
    return {};
}
juce::String writeText (const juce::File& file, const juce::String& text)
{
    const auto bytes = text.toStdString();
    {
        juce::FileOutputStream stream (file);
        if (! stream.openedOk())
            return "cannot open (" + stream.getStatus().getErrorMessage() + ")";
        stream.setPosition (0);
        const bool ok = stream.write (bytes.data(), bytes.size()); // written out as the stream closes; read back below
        if (! ok || ! stream.getStatus().wasOk())
            return stream.getStatus().getErrorMessage().isNotEmpty() ? stream.getStatus().getErrorMessage() : juce::String ("write failed");
    }
    juce::MemoryBlock readBack;
    if (! file.loadFileAsData (readBack) || readBack.getSize() != bytes.size()
        || std::memcmp (readBack.getData(), bytes.data(), bytes.size()) != 0)
        return "incomplete (" + juce::String (file.getSize()) + " of " + juce::String ((juce::int64) bytes.size()) + " bytes on disk)";
    return {};
}

struct FileOutcome
{
    juce::String error; // empty when written
    bool existed = false;
};

// Runs work(0) .. work(count - 1) on up to `maxThreads` threads (0: one per core, at most 4):
// the files of a save are independent, and converting and writing them is most of its time.
void forEachInParallel (size_t count, int maxThreads, const std::function<void (size_t)>& work)
{
    std::atomic<size_t> next { 0 };
    auto drain = [&]
    {
        for (size_t i = next++; i < count; i = next++)
            work (i);
    };

    const auto allowed = maxThreads > 0 ? (unsigned) maxThreads : std::thread::hardware_concurrency();
    const size_t threads = std::min<size_t> (count, std::clamp (allowed, 1u, 4u));
    std::vector<std::thread> helpers;
    for (size_t k = 1; k < threads; ++k)
    {
        try
        {
            helpers.emplace_back (drain);
        }
        catch (const std::system_error&)
        {
            break; // no thread to spare: the calling thread does the rest
        }
    }
    drain();
    for (auto& helper : helpers)
        helper.join();
}

juce::StringArray presetNames (const juce::String& base, const ExportOptions& options)
{
    juce::StringArray names;
    if (options.writeSfz)
        names.add (base + ".sfz");
    if (options.writeDecentSampler)
        names.add (base + ".dspreset");
    if (options.writeSoundFont)
        names.add (base + ".sf2");
    if (options.writeDrumKit && options.drumKitNames)
        names.add (base + ".h2drumkit");
    return names;
}

// A drum kit's instruments: one per key, its layers and round robins as the groups have them.
std::vector<KitInstrument> kitInstruments (const juce::File& folder, const std::vector<InstrumentGroup>& groups,
                                           const std::function<juce::String (int)>& nameOf)
{
    std::vector<KitInstrument> kit;
    for (const auto& g : groups)
    {
        if (kit.empty() || kit.back().key != g.zone.key)
            kit.push_back ({ g.zone.key, nameOf (g.zone.key), 0, {} });
        auto& instrument = kit.back();
        instrument.layers = std::max (instrument.layers, g.layer + 1);
        for (int rr = 0; rr < g.files.size(); ++rr)
            instrument.samples.push_back ({ exportTarget (folder, g.files[rr]), g.layer, rr });
    }
    return kit;
}

// A cell's audio as captured: from memory, or read from its file.
std::shared_ptr<const juce::AudioBuffer<float>> audioOf (const ExportCell& cell, juce::String& error)
{
    if (cell.audio != nullptr)
        return cell.audio;
    return cell.load ? cell.load (error) : nullptr;
}

// The gain each cell is written with, after the save's loudness choice.
std::vector<float> cellGains (const std::vector<ExportCell>& cells, const LoudnessChoice& choice)
{
    std::vector<LoudnessInput> inputs;
    for (const auto& cell : cells)
        inputs.push_back ({ [&cell] { juce::String error; return audioOf (cell, error); }, cell.sampleRate, cell.peak });
    return loudnessGains (inputs, choice);
}

// The SoundFont format's shortest sample; shorter ones are padded with silence.
constexpr int shortestSoundFontSample = 48;

std::shared_ptr<const juce::AudioBuffer<float>> paddedTo (std::shared_ptr<const juce::AudioBuffer<float>> audio, int length)
{
    if (audio == nullptr || audio->getNumSamples() >= length)
        return audio;
    auto padded = std::make_shared<juce::AudioBuffer<float>> (audio->getNumChannels(), length);
    padded->clear();
    for (int ch = 0; ch < audio->getNumChannels(); ++ch)
        padded->copyFrom (ch, 0, *audio, ch, 0, audio->getNumSamples());
    return padded;
}

// The audio a cell's files hold: as captured, or a copy at its gain.
std::shared_ptr<const juce::AudioBuffer<float>> withGain (std::shared_ptr<const juce::AudioBuffer<float>> audio, float gain)
{
    if (audio == nullptr || juce::exactlyEqual (gain, 1.0f))
        return audio;
    auto scaled = std::make_shared<juce::AudioBuffer<float>> (*audio);
    scaled->applyGain (gain);
    return scaled;
}

// The SoundFont's zones: SoundFont players have no round robins, so each key and velocity
// layer plays its first. A loop the format cannot hold (too near the sample's ends) leaves
// that sample a one-shot.
std::vector<SoundFontSample> soundFontSamples (const std::vector<ExportCell>& cells, const std::vector<float>& gains,
                                               const juce::StringArray& names, const std::vector<InstrumentGroup>& groups,
                                               const std::vector<PresetLayer>& layers, bool keyed, int rootKey)
{
    std::vector<SoundFontSample> samples;
    const auto add = [&] (const juce::String& file, int root, int loKey, int hiKey, int loVel, int hiVel)
    {
        const int i = names.indexOf (file);
        if (i < 0)
            return;
        const auto& cell = cells[(size_t) i];
        SoundFontSample s;
        s.name = file;
        s.numChannels = cell.audio != nullptr ? cell.audio->getNumChannels() : cell.numChannels;
        s.numSamples = std::max (frameCount (cell), shortestSoundFontSample);
        s.sampleRate = cell.sampleRate;
        s.load = [&cell, gain = gains[(size_t) i], length = s.numSamples] (juce::String& error)
        {
            return paddedTo (withGain (audioOf (cell, error), gain), length);
        };
        s.rootKey = root;
        s.fineTuneCents = juce::jlimit (-99, 99, juce::roundToInt (cell.tuneCents));
        s.loKey = loKey;
        s.hiKey = hiKey;
        s.loVel = loVel;
        s.hiVel = hiVel;
        if (cell.loop.isValid() && cell.loop.start >= 8 && cell.loop.length() >= 32 && cell.loop.end <= s.numSamples - 8)
        {
            s.loopStart = cell.loop.start;
            s.loopEnd = cell.loop.end;
        }
        samples.push_back (std::move (s));
    };
    if (keyed)
        for (const auto& g : groups)
            add (g.files[0], g.zone.key, g.zone.loKey, g.zone.hiKey, g.velocities.loVel, g.velocities.hiVel);
    else
        for (const auto& layer : layers)
            add (layer.files[0], rootKey, 0, 127, layer.loVel, layer.hiVel);
    return samples;
}

juce::String writeSoundFontFile (const juce::File& file, const juce::String& title, const std::vector<SoundFontSample>& samples,
                                 bool velocityTracksLevel)
{
    juce::String error;
    {
        juce::FileOutputStream out (file, 1 << 16);
        if (! out.openedOk())
            return "cannot open (" + out.getStatus().getErrorMessage() + ")";
        out.setPosition (0);
        error = writeSoundFont (out, title, samples, velocityTracksLevel);
        if (error.isEmpty() && ! out.getStatus().wasOk())
            error = out.getStatus().getErrorMessage().isNotEmpty() ? out.getStatus().getErrorMessage() : juce::String ("write failed");
        if (error.isNotEmpty())
            return error;
    }
    // A short write is not always reported: the RIFF size read back decides.
    juce::FileInputStream in (file);
    char riff[4] = {};
    if (! in.openedOk() || in.read (riff, 4) != 4 || std::memcmp (riff, "RIFF", 4) != 0
        || (juce::int64) (juce::uint32) in.readInt() + 8 != file.getSize())
        return "incomplete (" + juce::String (file.getSize()) + " bytes on disk)";
    return {};
}
} // namespace

// The framework's float-to-integer rule for its writers: -1 and below to the smallest int, +1 and
// above to the largest, anything else x × 2147483647 rounded half to even. The same bytes as
// AudioFormatWriter::writeFromFloatArrays, in a fraction of its time.
void floatsToWriterInts (int* dest, const float* src, int numSamples) noexcept
{
    int i = 0;
   #if JUCE_USE_SSE_INTRINSICS
    const __m128d scale = _mm_set1_pd ((double) std::numeric_limits<int>::max());
    const __m128 minusOne = _mm_set1_ps (-1.0f), one = _mm_set1_ps (1.0f);
    const __m128i smallest = _mm_set1_epi32 (std::numeric_limits<int>::min());
    const __m128i largest = _mm_set1_epi32 (std::numeric_limits<int>::max());
    for (; i + 4 <= numSamples; i += 4)
    {
        const __m128 x = _mm_loadu_ps (src + i);
        if (_mm_movemask_ps (_mm_cmpunord_ps (x, x)) != 0)
            break; // a NaN: the rest goes the framework's way, below
        // Each float is exact as a double; the product rounds as the framework's does, and the
        // conversion rounds half to even as its roundToInt does.
        const __m128i low = _mm_cvtpd_epi32 (_mm_mul_pd (_mm_cvtps_pd (x), scale));
        const __m128i high = _mm_cvtpd_epi32 (_mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (x, x)), scale));
        __m128i result = _mm_unpacklo_epi64 (low, high);
        const __m128i atMinus = _mm_castps_si128 (_mm_cmple_ps (x, minusOne));
        const __m128i atPlus = _mm_castps_si128 (_mm_cmpge_ps (x, one));
        result = _mm_andnot_si128 (_mm_or_si128 (atMinus, atPlus), result);
        result = _mm_or_si128 (result, _mm_or_si128 (_mm_and_si128 (atMinus, smallest), _mm_and_si128 (atPlus, largest)));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + i), result);
    }
   #endif
    for (; i < numSamples; ++i)
    {
        const double x = src[i];
        if (x <= -1.0)
            dest[i] = std::numeric_limits<int>::min();
        else if (x >= 1.0)
            dest[i] = std::numeric_limits<int>::max();
        else
            dest[i] = juce::roundToInt (std::numeric_limits<int>::max() * x);
    }
}

juce::String exportBaseName (const juce::String& typedName)
{
    // Leading dots would hide the files (and "." or ".." would name a folder); leading spaces
    // only look like a different name.
    auto base = juce::File::createLegalFileName (typedName.trim()).trimCharactersAtStart (". \t");
    return base.trim().isEmpty() ? juce::String ("autosample") : base.trimEnd();
}

juce::String exportBaseNameProblem (const juce::String& typedName, bool keyed)
{
    const auto longestAdded = utf8Bytes (exportFileName ({}, keyed ? 127 : -1, 11, 4));
    const auto bytes = utf8Bytes (exportBaseName (typedName));
    if (bytes + longestAdded <= maxFileNameBytes)
        return {};
    return "too long: " + juce::String ((juce::int64) bytes) + " bytes, at most "
           + juce::String ((juce::int64) (maxFileNameBytes - longestAdded)) + " (file names hold 255)";
}

juce::String exportFileName (const juce::String& legalBase, int velocityIndex, int roundRobinIndex)
{
    return legalBase + "_v" + juce::String (velocityIndex + 1).paddedLeft ('0', 2)
           + "_rr" + juce::String (roundRobinIndex + 1).paddedLeft ('0', 2) + ".wav";
}

juce::String exportFileName (const juce::String& legalBase, int key, int velocityIndex, int roundRobinIndex)
{
    if (key == unplacedKey)
        return legalBase + "_unpitched_" + juce::String (roundRobinIndex + 1).paddedLeft ('0', 3) + ".wav";
    if (key < 0)
        return exportFileName (legalBase, velocityIndex, roundRobinIndex);
    return exportFileName (legalBase + "_k" + juce::String (key).paddedLeft ('0', 3), velocityIndex, roundRobinIndex);
}

juce::File exportTarget (const juce::File& folder, const juce::String& fileName)
{
    // Built by joining, not by File::getChildFile, which reads a leading "~" as the home
    // folder and "../" as the parent.
    if (fileName.isEmpty() || fileName == "." || fileName == ".." || fileName.containsAnyOf ("/\\"))
        return {};
    auto path = folder.getFullPathName();
    if (! path.endsWithChar (juce::File::getSeparatorChar()))
        path << juce::File::getSeparatorChar();
    return juce::File (path + fileName);
}

juce::StringArray exportFileNames (const juce::String& typedName, const std::vector<ExportCell>& cells, const ExportOptions& options)
{
    const auto base = exportBaseName (typedName);
    juce::StringArray names;
    for (const auto& cell : cells)
        names.add (exportFileName (base, cell.key, cell.velocityIndex, cell.roundRobinIndex));
    if (! cells.empty())
        names.addArray (presetNames (base, options));
    return names;
}

int countExistingFiles (const juce::File& folder, const juce::StringArray& names)
{
    int existing = 0;
    for (const auto& name : names)
        if (exportTarget (folder, name).existsAsFile())
            ++existing;
    return existing;
}

juce::String replaceFileSafely (const juce::File& target, const std::function<juce::String (const juce::File&)>& write)
{
    if (target == juce::File())
        return "not a file name";
    if (target.isDirectory())
        return "cannot replace a folder of that name";

    juce::String error;
    const auto temporary = createTemporaryBeside (target, error);
    if (temporary == juce::File())
        return error;

    // Written, closed and checked before the rename makes it the target. No sync to disk per
    // file: the file systems in use replace by rename safely, and a sync per file would more
    // than double the time a save takes.
    error = write (temporary);
    if (error.isEmpty() && std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        error = "cannot replace the existing file (" + errnoText (errno) + ")";

    if (error.isNotEmpty())
        temporary.deleteFile();
    return error;
}

ExportResult writeExport (const juce::File& folder, const juce::String& typedName,
                          const std::vector<ExportCell>& cells, const ExportOptions& options)
{
    ExportResult result;
    result.cellsTotal = (int) cells.size();

    if (cells.empty())
    {
        result.message = "No samples to save";
        return result;
    }
    const bool keyed = std::any_of (cells.begin(), cells.end(), [] (const ExportCell& c) { return c.key >= 0; });
    if (const auto problem = exportBaseNameProblem (typedName, keyed); problem.isNotEmpty())
    {
        result.message = "Name " + problem;
        return result;
    }
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        result.message = "Cannot create output folder";
        return result;
    }
    result.folderUsable = true;

    const auto names = exportFileNames (typedName, cells, options);
    const auto gains = cellGains (cells, options.loudness);
    std::vector<FileOutcome> outcomes (cells.size());
    forEachInParallel (cells.size(), options.writerThreads, [&] (size_t i)
    {
        const auto& cell = cells[i];
        const auto target = exportTarget (folder, names[(int) i]);
        outcomes[i].existed = target.existsAsFile();
        juce::String error;
        const auto audio = withGain (audioOf (cell, error), gains[i]);
        outcomes[i].error = audio == nullptr
                                ? (error.isNotEmpty() ? error : juce::String ("no audio"))
                                : replaceFileSafely (target, [&] (const juce::File& temporary) { return writeWav (temporary, *audio, cell); });
    });

    for (size_t i = 0; i < cells.size(); ++i)
    {
        const auto& name = names[(int) i];
        if (outcomes[i].error.isEmpty())
        {
            ++result.cellsWritten;
            result.written.add (name);
            if (outcomes[i].existed)
                ++result.filesReplaced;
        }
        else
        {
            result.failures.add (name + ": " + outcomes[i].error);
        }
    }

    result.message = "Saved " + juce::String (result.cellsWritten) + " / " + juce::String (result.cellsTotal) + " WAV files";

    // The presets describe the cells this save wrote, and only those.
    std::vector<WrittenSample> written;
    for (size_t i = 0; i < cells.size(); ++i)
        if (result.written.contains (names[(int) i]))
        {
            const auto& c = cells[i];
            const double rate = c.sampleRate > 0 ? c.sampleRate : 0.0;
            written.push_back ({ names[(int) i], c.velocityIndex, c.roundRobinIndex, rate > 0 ? frameCount (c) / rate : 0.0, c.key,
                                 c.loop, rate > 0 && c.loop.isValid() ? (frameCount (c) - c.loop.end) / rate : 0.0,
                                 juce::roundToInt (c.tuneCents) });
        }
    if (written.empty())
        return result;

    const auto base = exportBaseName (typedName);
    const auto layers = presetLayers (written);
    const auto groups = instrumentGroups (written, options.velocitiesSent, options.ownKeyOnly);
    const int rootKey = juce::jlimit (0, 127, options.rootKey);
    const bool velocityTracksLevel = options.loudness.mode == LoudnessMode::eachSample;
    juce::StringArray presetFailures;
    for (const auto& name : presetNames (base, options))
    {
        const auto target = exportTarget (folder, name);
        const bool existed = target.existsAsFile();
        juce::String error;
        if (name.endsWith (".h2drumkit"))
        {
            const auto kit = kitInstruments (folder, groups, options.drumKitNames);
            error = replaceFileSafely (target, [&] (const juce::File& temporary) { return writeHydrogenKit (temporary, base, kit, velocityTracksLevel); });
        }
        else if (name.endsWith (".sf2"))
        {
            const auto samples = soundFontSamples (cells, gains, names, groups, layers, keyed, rootKey);
            error = replaceFileSafely (target, [&] (const juce::File& temporary)
            {
                return writeSoundFontFile (temporary, base, samples, velocityTracksLevel);
            });
        }
        else
        {
            juce::String text;
            const bool sfz = name.endsWith (".sfz");
            if (keyed)
                text = sfz ? makeInstrumentSfz (groups, base, error, velocityTracksLevel)
                           : makeInstrumentDecentSampler (groups, base, error, velocityTracksLevel);
            else
                text = sfz ? makeSfz (layers, rootKey, base, error, velocityTracksLevel)
                           : makeDecentSampler (layers, rootKey, base, error, velocityTracksLevel);
            if (error.isEmpty())
                error = replaceFileSafely (target, [&text] (const juce::File& temporary) { return writeText (temporary, text); });
        }
        if (error.isEmpty())
        {
            result.written.add (name);
            if (existed)
                ++result.filesReplaced;
        }
        else
        {
            result.failures.add (name + ": " + error);
            presetFailures.add (name);
        }
    }
    if (! presetFailures.isEmpty())
        result.message << "; " << presetFailures.joinIntoString (" and ") << " not written";
    return result;
}
} // namespace ventora
