#include "export/SoundFontWriter.h"
#include "export/SampleExport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ventora
{
namespace
{
constexpr int nameLength = 20;        // every name field of the preset data
constexpr int zeroPointsAfter = 46;   // silence after each sample, for interpolators reading past its end
constexpr int shortestSample = 48;
constexpr int loopMargin = 8;         // frames a loop needs before and after it
constexpr int shortestLoop = 32;
constexpr int longestRelease = 8000;  // timecents, about 100 s: the longest a player takes
constexpr int shortestRelease = -12000;
constexpr double releaseFactor = 96.0; // a release 96 times what still plays takes at most 1 dB off it
constexpr juce::uint64 largestChunk = 0xffffffffu;

enum Generator : short
{
    pan = 17,
    releaseVolEnv = 38,
    instrumentGen = 41,
    keyRange = 43,
    velRange = 44,
    fineTune = 52,
    sampleID = 53,
    sampleModes = 54,
    overridingRootKey = 58
};

enum SampleType : short
{
    monoSample = 1,
    rightSample = 2,
    leftSample = 4
};

struct Modulator
{
    short source, destination, amount, amountSource, transform;
};

// The default modulators that make velocity change a note's level and tone, each with amount 0.
// A modulator replaces a default one of the same source, destination and amount source; players
// disagree on the amount source of velocity-to-filter, so every form in use is overridden.
// Source bits: index 2 = note-on velocity, 0x0100 = decreasing, 0x0400 = concave, 0x0c00 = switch.
constexpr Modulator velocityOverrides[] = {
    { 0x0502, 48, 0, 0x0000, 0 }, // velocity (concave, decreasing) to initialAttenuation
    { 0x0102, 8, 0, 0x0000, 0 },  // velocity (linear, decreasing) to initialFilterFc, no amount source
    { 0x0102, 8, 0, 0x0c02, 0 },  // the same with an increasing velocity switch (FluidSynth's default)
    { 0x0102, 8, 0, 0x0d02, 0 },  // the same with a decreasing velocity switch (the older definition)
};

// One sample of the file: a mono sample or one side of a stereo one.
struct Part
{
    size_t source = 0; // index into the caller's list
    int channel = 0;
    juce::uint32 start = 0; // in data points from the start of the sample data
    int zerosAfter = zeroPointsAfter;
    juce::uint32 loopStart = 0, loopEnd = 0;
    short type = monoSample;
    int link = 0; // the other side's part index, for a stereo sample
    juce::String name;
};

// Printable ASCII, anything else as '_': the format's names are ASCII.
juce::String asciiText (const juce::String& text)
{
    juce::String result;
    for (auto c : text)
        result << (c >= 32 && c < 127 ? juce::String::charToString (c) : juce::String ("_"));
    return result;
}

juce::String sampleName (const juce::String& fileName, const juce::String& side)
{
    auto stem = asciiText (fileName.endsWithIgnoreCase (".wav") ? fileName.dropLastCharacters (4) : fileName);
    const int room = nameLength - side.length();
    if (stem.length() > room)
        stem = stem.getLastCharacters (room); // the key, layer and round robin are at the end
    return stem + side;
}

bool writeId (juce::OutputStream& out, const char* id)
{
    return out.write (id, 4);
}

bool writeChunkHeader (juce::OutputStream& out, const char* id, juce::uint64 size)
{
    return writeId (out, id) && out.writeInt ((int) (juce::uint32) size);
}

bool writeName (juce::OutputStream& out, const juce::String& name)
{
    char field[nameLength] = {};
    for (int i = 0; i < std::min (nameLength, name.length()); ++i)
        field[i] = (char) name[i];
    return out.write (field, nameLength);
}

// A zero-terminated text of an even number of bytes, at most 256.
juce::MemoryBlock infoText (const juce::String& text)
{
    const auto ascii = asciiText (text).substring (0, 255).toStdString();
    juce::MemoryBlock block ((ascii.size() + 2) & ~(size_t) 1, true);
    std::memcpy (block.getData(), ascii.data(), ascii.size());
    return block;
}

bool writeGenerator (juce::OutputStream& out, short generator, short amount)
{
    return out.writeShort (generator) && out.writeShort (amount);
}

bool writeRange (juce::OutputStream& out, short generator, int low, int high)
{
    return out.writeShort (generator) && out.writeByte ((char) low) && out.writeByte ((char) high);
}

bool isMidiValue (int v)
{
    return v >= 0 && v <= 127;
}

// Why the format cannot hold this sample, empty when it can.
juce::String problemWith (const SoundFontSample& s)
{
    if (s.numChannels != 1 && s.numChannels != 2)
        return juce::String (s.numChannels) + " channels (a SoundFont sample is mono or a stereo pair)";
    if (s.numSamples < shortestSample)
        return juce::String (s.numSamples) + " frames (the shortest sample is " + juce::String (shortestSample) + ")";
    if (! std::isfinite (s.sampleRate) || s.sampleRate < 0.5 || s.sampleRate >= (double) largestChunk)
        return "no usable sample rate (" + juce::String (s.sampleRate) + " Hz)";
    if (! isMidiValue (s.rootKey))
        return "root key " + juce::String (s.rootKey) + " is not a MIDI key";
    if (s.fineTuneCents < -99 || s.fineTuneCents > 99)
        return "fine tune " + juce::String (s.fineTuneCents) + " cents is outside -99..99";
    if (! isMidiValue (s.loKey) || ! isMidiValue (s.hiKey) || s.loKey > s.hiKey)
        return "key range " + juce::String (s.loKey) + ".." + juce::String (s.hiKey) + " is not a range of MIDI keys";
    if (! isMidiValue (s.loVel) || ! isMidiValue (s.hiVel) || s.loVel > s.hiVel)
        return "velocity range " + juce::String (s.loVel) + ".." + juce::String (s.hiVel) + " is not a range of velocities";
    if (s.loopStart != -1 || s.loopEnd != -1)
    {
        if (s.loopStart < loopMargin || s.loopEnd - s.loopStart < shortestLoop || s.loopEnd > s.numSamples - loopMargin)
            return "loop " + juce::String (s.loopStart) + ".." + juce::String (s.loopEnd) + " in " + juce::String (s.numSamples)
                   + " frames (a loop needs " + juce::String (loopMargin) + " frames before and after it and "
                   + juce::String (shortestLoop) + " in it)";
    }
    if (! s.load)
        return "no audio";
    return {};
}

juce::uint32 wholeHertz (double rate)
{
    return (juce::uint32) std::llround (rate);
}

// The volume envelope's release, in timecents. A player ramps the level down by 96 dB over it
// after a note-off, while the sample plays on (a one-shot to its end; a looped sample to the
// loop's end and then through its recorded release) and ends the voice where the sample ends.
// So it need not be short to end the note: it is long enough to leave what still plays nearly
// as recorded.
short releaseFor (const SoundFontSample& s)
{
    const int stillPlays = s.loopStart >= 0 ? s.numSamples - s.loopStart : s.numSamples;
    const double seconds = releaseFactor * stillPlays / (double) wholeHertz (s.sampleRate);
    return (short) juce::jlimit (shortestRelease, longestRelease, (int) std::ceil (1200.0 * std::log2 (seconds)));
}

// One part's points, then its zero points: the top 16 bits of each 24-bit value to `smplData`,
// the low 8 to `sm24Data`, both offsets of the first data point.
bool writePart (juce::OutputStream& out, juce::int64 smplData, juce::int64 sm24Data, const Part& part,
                const juce::AudioBuffer<float>& audio)
{
    constexpr int blockLength = 16384;
    const int frames = audio.getNumSamples();
    const int total = frames + part.zerosAfter;
    const float* source = audio.getReadPointer (part.channel);
    std::vector<char> words ((size_t) blockLength * 2), lows ((size_t) blockLength);
    std::vector<int> ints ((size_t) blockLength);

    for (int first = 0; first < total; first += blockLength)
    {
        const int n = std::min (blockLength, total - first);
        // The same values as the WAV files of the save.
        const int audible = juce::jlimit (0, n, frames - first);
        if (audible > 0)
            floatsToWriterInts (ints.data(), source + first, audible);
        std::fill (ints.begin() + audible, ints.begin() + n, 0);
        for (int i = 0; i < n; ++i)
        {
            const auto v = (juce::uint32) ints[(size_t) i];
            words[(size_t) (2 * i)] = (char) (v >> 16);
            words[(size_t) (2 * i + 1)] = (char) (v >> 24);
            lows[(size_t) i] = (char) (v >> 8);
        }
        const juce::int64 point = (juce::int64) part.start + first;
        if (! out.setPosition (smplData + 2 * point) || ! out.write (words.data(), (size_t) n * 2)
            || ! out.setPosition (sm24Data + point) || ! out.write (lows.data(), (size_t) n))
            return false;
    }
    return true;
}

// The preset data: one preset, one instrument (a global zone of modulators, then a zone per
// part), the sample headers, each list closed by its terminal record.
juce::MemoryBlock presetData (const juce::String& title, const std::vector<SoundFontSample>& samples,
                              const std::vector<Part>& parts, bool velocitySetsLevel)
{
    juce::MemoryOutputStream pdta;
    const auto name = asciiText (title);

    juce::MemoryOutputStream phdr;
    writeName (phdr, name);
    phdr.writeShort (0); // program
    phdr.writeShort (0); // bank
    phdr.writeShort (0); // first preset zone
    phdr.writeInt (0);
    phdr.writeInt (0);
    phdr.writeInt (0);
    writeName (phdr, "EOP");
    phdr.writeShort (0);
    phdr.writeShort (0);
    phdr.writeShort (1); // one preset zone
    phdr.writeInt (0);
    phdr.writeInt (0);
    phdr.writeInt (0);

    juce::MemoryOutputStream pbag;
    pbag.writeShort (0);
    pbag.writeShort (0);
    pbag.writeShort (1);
    pbag.writeShort (0);

    juce::MemoryOutputStream pmod;
    pmod.writeRepeatedByte (0, 10);

    juce::MemoryOutputStream pgen;
    writeGenerator (pgen, instrumentGen, 0);
    writeGenerator (pgen, 0, 0);

    juce::MemoryOutputStream inst;
    writeName (inst, name);
    inst.writeShort (0);
    writeName (inst, "EOI");
    inst.writeShort ((short) (parts.size() + 1));

    juce::MemoryOutputStream ibag, imod, igen;
    int generators = 0, modulators = 0;
    ibag.writeShort (0);
    ibag.writeShort (0);
    for (const auto& m : velocityOverrides)
    {
        if (velocitySetsLevel && m.destination == 48)
            continue; // the player's own velocity-to-level curve brings the dynamics back
        imod.writeShort (m.source);
        imod.writeShort (m.destination);
        imod.writeShort (m.amount);
        imod.writeShort (m.amountSource);
        imod.writeShort (m.transform);
        ++modulators;
    }
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const auto& part = parts[i];
        const auto& s = samples[part.source];
        ibag.writeShort ((short) generators);
        ibag.writeShort ((short) modulators);
        const auto before = igen.getDataSize();
        writeRange (igen, keyRange, s.loKey, s.hiKey); // ranges first, as players expect
        writeRange (igen, velRange, s.loVel, s.hiVel);
        if (part.type != monoSample)
            writeGenerator (igen, pan, part.type == leftSample ? -500 : 500);
        writeGenerator (igen, overridingRootKey, (short) s.rootKey);
        writeGenerator (igen, fineTune, (short) s.fineTuneCents);
        writeGenerator (igen, sampleModes, s.loopStart >= 0 ? 3 : 0); // 3: loop while held, then play to the end
        writeGenerator (igen, releaseVolEnv, releaseFor (s));
        writeGenerator (igen, sampleID, (short) i); // last
        generators += (int) (igen.getDataSize() - before) / 4;
    }
    ibag.writeShort ((short) generators);
    ibag.writeShort ((short) modulators);
    imod.writeRepeatedByte (0, 10);
    writeGenerator (igen, 0, 0);

    juce::MemoryOutputStream shdr;
    for (const auto& part : parts)
    {
        const auto& s = samples[part.source];
        writeName (shdr, part.name);
        shdr.writeInt ((int) part.start);
        shdr.writeInt ((int) (part.start + (juce::uint32) s.numSamples));
        shdr.writeInt ((int) part.loopStart);
        shdr.writeInt ((int) part.loopEnd);
        shdr.writeInt ((int) wholeHertz (s.sampleRate));
        shdr.writeByte ((char) s.rootKey);
        shdr.writeByte (0); // the pitch correction is the zone's fineTune
        shdr.writeShort ((short) part.link);
        shdr.writeShort (part.type);
    }
    writeName (shdr, "EOS");
    shdr.writeRepeatedByte (0, 26);

    const std::pair<const char*, const juce::MemoryOutputStream*> chunks[] = {
        { "phdr", &phdr }, { "pbag", &pbag }, { "pmod", &pmod }, { "pgen", &pgen }, { "inst", &inst },
        { "ibag", &ibag }, { "imod", &imod }, { "igen", &igen }, { "shdr", &shdr }
    };
    for (const auto& [id, chunk] : chunks)
    {
        writeChunkHeader (pdta, id, chunk->getDataSize());
        pdta.write (chunk->getData(), chunk->getDataSize()); // every record has an even size
    }
    return pdta.getMemoryBlock();
}

juce::String framesText (int channels, int frames)
{
    return juce::String (frames) + " frames of " + juce::String (channels) + (channels == 1 ? " channel" : " channels");
}

int generatorCount (const SoundFontSample& s)
{
    return 7 + (s.numChannels == 2 ? 1 : 0);
}
} // namespace

juce::String writeSoundFont (juce::OutputStream& out, const juce::String& title, const std::vector<SoundFontSample>& samples,
                            bool velocitySetsLevel)
{
    if (samples.empty())
        return "no samples to write";

    // The layout, from what the caller says of each sample.
    std::vector<Part> parts;
    juce::uint64 points = 0;
    juce::uint64 generators = 1;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        const auto& s = samples[i];
        if (const auto problem = problemWith (s); problem.isNotEmpty())
            return s.name + ": " + problem;
        generators += (juce::uint64) (generatorCount (s) * s.numChannels);
        for (int ch = 0; ch < s.numChannels; ++ch)
        {
            Part part;
            part.source = i;
            part.channel = ch;
            part.start = (juce::uint32) std::min (points, largestChunk);
            if (s.loopStart >= 0)
            {
                part.loopStart = part.start + (juce::uint32) s.loopStart;
                part.loopEnd = part.start + (juce::uint32) s.loopEnd;
            }
            else
            {
                // Never played as a loop, but every sample needs a valid one.
                part.loopStart = part.start + loopMargin;
                part.loopEnd = part.start + (juce::uint32) (s.numSamples - loopMargin);
            }
            if (s.numChannels == 2)
            {
                part.type = ch == 0 ? leftSample : rightSample;
                part.link = (int) parts.size() + (ch == 0 ? 1 : -1);
            }
            part.name = sampleName (s.name, s.numChannels == 2 ? (ch == 0 ? "_L" : "_R") : "");
            parts.push_back (part);
            points += (juce::uint64) s.numSamples + zeroPointsAfter;
        }
    }
    // An even number of points: the low bytes' chunk then needs no pad byte, which readers disagree on.
    if (points % 2 != 0)
    {
        parts.back().zerosAfter += 1;
        points += 1;
    }
    if (generators > 0xffff) // the zones' generators are counted in 16 bits
        return "too many samples for one SoundFont (" + juce::String ((int) parts.size()) + ")";

    const auto name = asciiText (title).trim().isNotEmpty() ? title.trim() : juce::String ("autosample");
    const auto inam = infoText (name), isng = infoText ("EMU8000"), isft = infoText ("Ventora Sampler");
    const juce::uint64 infoSize = 4 + (8 + 4) + (8 + isng.getSize()) + (8 + inam.getSize()) + (8 + isft.getSize());
    const juce::uint64 sdtaSize = 4 + (8 + 2 * points) + (8 + points);
    const auto pdta = presetData (name, samples, parts, velocitySetsLevel);
    const juce::uint64 riffSize = 4 + (8 + infoSize) + (8 + sdtaSize) + (8 + 4 + pdta.getSize());
    if (riffSize > largestChunk)
        return "the samples are too long for one SoundFont (" + juce::String ((double) riffSize / (1024.0 * 1024.0 * 1024.0), 2)
               + " GB, the format holds 4)";

    const auto base = out.getPosition();
    if (! out.setPosition (base))
        return "the output cannot seek";

    bool ok = writeChunkHeader (out, "RIFF", riffSize) && writeId (out, "sfbk")
              && writeChunkHeader (out, "LIST", infoSize) && writeId (out, "INFO")
              && writeChunkHeader (out, "ifil", 4) && out.writeShort (2) && out.writeShort (4)
              && writeChunkHeader (out, "isng", isng.getSize()) && out.write (isng.getData(), isng.getSize())
              && writeChunkHeader (out, "INAM", inam.getSize()) && out.write (inam.getData(), inam.getSize())
              && writeChunkHeader (out, "ISFT", isft.getSize()) && out.write (isft.getData(), isft.getSize())
              && writeChunkHeader (out, "LIST", sdtaSize) && writeId (out, "sdta")
              && writeChunkHeader (out, "smpl", 2 * points);
    if (! ok)
        return "write failed";

    const auto smplData = out.getPosition();
    const auto sm24Data = smplData + (juce::int64) (2 * points) + 8;
    const auto sdtaEnd = sm24Data + (juce::int64) points;

    // The sample data is written in place, a sample at a time: make room for it first (a file
    // seeks past its end; a memory stream only within what it holds).
    if (! out.setPosition (sdtaEnd))
    {
        constexpr size_t zeros = 65536;
        const std::vector<char> block (zeros, 0);
        for (auto left = (juce::uint64) (sdtaEnd - out.getPosition()); ok && left > 0;)
        {
            const auto n = (size_t) std::min ((juce::uint64) zeros, left);
            ok = out.write (block.data(), n);
            left -= n;
        }
        if (! ok || out.getPosition() != sdtaEnd)
            return "write failed";
    }
    if (! out.setPosition (sm24Data - 8) || ! writeChunkHeader (out, "sm24", points))
        return "write failed";

    for (size_t i = 0, p = 0; i < samples.size(); ++i)
    {
        const auto& s = samples[i];
        juce::String error;
        const auto audio = s.load (error);
        if (audio == nullptr)
            return s.name + ": " + (error.isNotEmpty() ? error : juce::String ("cannot be read"));
        if (audio->getNumChannels() != s.numChannels || audio->getNumSamples() != s.numSamples)
            return s.name + ": read " + framesText (audio->getNumChannels(), audio->getNumSamples()) + ", expected "
                   + framesText (s.numChannels, s.numSamples);
        for (int ch = 0; ch < s.numChannels; ++ch, ++p)
            if (! writePart (out, smplData, sm24Data, parts[p], *audio))
                return "write failed";
    }

    ok = out.setPosition (sdtaEnd) && writeChunkHeader (out, "LIST", 4 + pdta.getSize()) && writeId (out, "pdta")
         && out.write (pdta.getData(), pdta.getSize());
    if (! ok || out.getPosition() != base + 8 + (juce::int64) riffSize)
        return "write failed";
    return {};
}
} // namespace ventora
