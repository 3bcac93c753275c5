// The SoundFont writer: its file read back by a reader of our own (structure, zones, sample
// headers and the 24-bit data against the framework's 24-bit WAV of the same audio), its refusals,
// and the file played by FluidSynth's library, offline.
#include "TestSupport.h"

#include "export/SoundFontWriter.h"

#include <fluidsynth.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <map>

namespace
{
constexpr double rate = 48000.0;

using ventora::SoundFontSample;

std::shared_ptr<juce::AudioBuffer<float>> sines (const std::vector<double>& frequencies, const std::vector<float>& amplitudes,
                                                 int frames)
{
    auto audio = std::make_shared<juce::AudioBuffer<float>> ((int) frequencies.size(), frames);
    for (int ch = 0; ch < audio->getNumChannels(); ++ch)
        for (int i = 0; i < frames; ++i)
            audio->setSample (ch, i, amplitudes[(size_t) ch]
                                         * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequencies[(size_t) ch] * i / rate));
    return audio;
}

SoundFontSample sampleOf (const juce::String& name, std::shared_ptr<const juce::AudioBuffer<float>> audio)
{
    SoundFontSample s;
    s.name = name;
    s.numChannels = audio->getNumChannels();
    s.numSamples = audio->getNumSamples();
    s.sampleRate = rate;
    s.load = [audio] (juce::String&) { return audio; };
    return s;
}

juce::MemoryBlock writeToMemory (const juce::String& title, const std::vector<SoundFontSample>& samples)
{
    juce::MemoryOutputStream out;
    const auto error = ventora::writeSoundFont (out, title, samples);
    EXPECT_EQ (error, "");
    return out.getMemoryBlock();
}

// ---- A reader of our own: just what a player needs, every size checked.

juce::uint32 le32 (const juce::uint8* p)
{
    return (juce::uint32) p[0] | (juce::uint32) p[1] << 8 | (juce::uint32) p[2] << 16 | (juce::uint32) p[3] << 24;
}

int le16 (const juce::uint8* p)
{
    return (int) ((juce::uint32) p[0] | (juce::uint32) p[1] << 8);
}

short signed16 (const juce::uint8* p)
{
    return (short) le16 (p);
}

std::string nameField (const juce::uint8* p, size_t length = 20)
{
    std::string s (reinterpret_cast<const char*> (p), length);
    return s.substr (0, s.find ('\0'));
}

struct Chunk
{
    const juce::uint8* data = nullptr;
    size_t size = 0;
};

struct Generator
{
    int oper;
    const juce::uint8* amount;
    short value() const { return signed16 (amount); }
    int low() const { return amount[0]; }
    int high() const { return amount[1]; }
};

struct Modulator
{
    int source, destination, amount, amountSource, transform;
    bool operator< (const Modulator& o) const
    {
        return std::tie (source, destination, amount, amountSource, transform) < std::tie (o.source, o.destination, o.amount, o.amountSource, o.transform);
    }
    bool operator== (const Modulator& o) const { return ! (*this < o) && ! (o < *this); }
};

struct Zone
{
    std::vector<Generator> generators;
    std::vector<Modulator> modulators;

    const Generator* find (int oper) const
    {
        for (const auto& g : generators)
            if (g.oper == oper)
                return &g;
        return nullptr;
    }
};

struct SampleHeader
{
    std::string name;
    juce::uint32 start, end, loopStart, loopEnd, sampleRate;
    int originalPitch, pitchCorrection, link, type;
};

struct SoundFont
{
    std::vector<std::string> layout; // "LIST/INFO/ifil" and so on, in file order
    std::map<std::string, Chunk> chunks;
    std::vector<Zone> instrumentZones; // of the first instrument
    std::vector<SampleHeader> samples; // without the terminal record
    std::string problem;               // the first structural fault found

    const Chunk& operator[] (const std::string& path) const
    {
        static const Chunk none;
        auto it = chunks.find (path);
        return it != chunks.end() ? it->second : none;
    }
    int smplPoint (juce::uint32 i) const { return signed16 ((*this)["sdta/smpl"].data + 2 * i); }
    int sm24Point (juce::uint32 i) const { return (*this)["sdta/sm24"].data[i]; }
};

SoundFont readSoundFont (const juce::MemoryBlock& file)
{
    SoundFont sf;
    const auto* bytes = static_cast<const juce::uint8*> (file.getData());
    if (file.getSize() < 12 || std::memcmp (bytes, "RIFF", 4) != 0 || std::memcmp (bytes + 8, "sfbk", 4) != 0)
        return sf.problem = "not a RIFF sfbk file", sf;
    if (le32 (bytes + 4) != file.getSize() - 8)
        return sf.problem = "RIFF size " + std::to_string (le32 (bytes + 4)) + " for " + std::to_string (file.getSize()) + " bytes", sf;

    for (size_t at = 12; at < file.getSize();)
    {
        const auto listSize = le32 (bytes + at + 4);
        if (std::memcmp (bytes + at, "LIST", 4) != 0 || at + 8 + listSize > file.getSize() || listSize % 2 != 0)
            return sf.problem = "bad LIST at " + std::to_string (at), sf;
        const std::string list (reinterpret_cast<const char*> (bytes + at + 8), 4);
        for (size_t sub = at + 12; sub < at + 8 + listSize;)
        {
            const std::string id (reinterpret_cast<const char*> (bytes + sub), 4);
            const auto size = le32 (bytes + sub + 4);
            if (sub + 8 + size > at + 8 + listSize || size % 2 != 0)
                return sf.problem = "bad chunk " + id + " in " + list, sf;
            sf.layout.push_back (list + "/" + id);
            sf.chunks[list + "/" + id] = { bytes + sub + 8, size };
            sub += 8 + size;
        }
        at += 8 + listSize;
    }

    // The instrument's zones: bags index generators and modulators, each list closed by a terminal record.
    const auto& inst = sf["pdta/inst"];
    const auto& ibag = sf["pdta/ibag"];
    const auto& igen = sf["pdta/igen"];
    const auto& imod = sf["pdta/imod"];
    if (inst.size < 44 || inst.size % 22 != 0 || ibag.size % 4 != 0 || igen.size % 4 != 0 || imod.size % 10 != 0)
        return sf.problem = "bad instrument record sizes", sf;
    const int firstBag = le16 (inst.data + 20), endBag = le16 (inst.data + 22 + 20);
    if ((size_t) endBag * 4 + 4 > ibag.size)
        return sf.problem = "instrument bags out of range", sf;
    for (int b = firstBag; b < endBag; ++b)
    {
        Zone zone;
        const auto* bag = ibag.data + 4 * b;
        for (int g = le16 (bag); g < le16 (bag + 4); ++g)
            zone.generators.push_back ({ le16 (igen.data + 4 * g), igen.data + 4 * g + 2 });
        for (int m = le16 (bag + 2); m < le16 (bag + 6); ++m)
        {
            const auto* r = imod.data + 10 * m;
            zone.modulators.push_back ({ le16 (r), le16 (r + 2), signed16 (r + 4), le16 (r + 6), le16 (r + 8) });
        }
        sf.instrumentZones.push_back (zone);
    }

    const auto& shdr = sf["pdta/shdr"];
    if (shdr.size < 92 || shdr.size % 46 != 0)
        return sf.problem = "bad sample header size", sf;
    for (size_t i = 0; i + 1 < shdr.size / 46; ++i)
    {
        const auto* r = shdr.data + 46 * i;
        sf.samples.push_back ({ nameField (r), le32 (r + 20), le32 (r + 24), le32 (r + 28), le32 (r + 32), le32 (r + 36),
                                r[40], (int) (signed char) r[41], le16 (r + 42), le16 (r + 44) });
    }
    if (nameField (shdr.data + shdr.size - 46) != "EOS")
        sf.problem = "no EOS record";
    return sf;
}

// The data chunk of the framework's 24-bit WAV of `audio`: 3 bytes a sample, interleaved.
juce::MemoryBlock wav24Data (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    juce::MemoryBlock file;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (file, false), sampleRate,
                                                                              juce::AudioChannelSet::canonicalChannelSet (audio.getNumChannels()),
                                                                              24, {}, 0));
        EXPECT_NE (writer, nullptr);
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    const auto* bytes = static_cast<const juce::uint8*> (file.getData());
    for (size_t at = 12; at + 8 <= file.getSize(); at += 8 + ((le32 (bytes + at + 4) + 1) & ~1u))
        if (std::memcmp (bytes + at, "data", 4) == 0)
            return juce::MemoryBlock (bytes + at + 8, le32 (bytes + at + 4));
    ADD_FAILURE() << "no data chunk in the WAV";
    return {};
}

// Values where conversions part ways: full scale and beyond, and fractions of a 24-bit step
// either side of zero, then noise.
std::shared_ptr<juce::AudioBuffer<float>> awkwardAudio (int channels, int frames, int seed)
{
    const float step = 1.0f / 8388608.0f;
    const float edges[] = { 1.0f, 1.5f, -1.0f, -1.5f, 0.0f, 0.3f * step, -0.3f * step, 0.5f * step, -0.5f * step,
                            0.6f * step, -0.6f * step, 1.5f * step, -1.5f * step, 0.99999994f, -0.99999994f, 1.0e-30f };
    auto audio = std::make_shared<juce::AudioBuffer<float>> (channels, frames);
    juce::Random random (seed);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio->setSample (ch, i, i < (int) std::size (edges) ? edges[i] * (ch == 0 ? 1.0f : -1.0f) : random.nextFloat() * 2.0f - 1.0f);
    return audio;
}
} // namespace

TEST (SoundFontFile, ReadsBackAsWritten)
{
    // A mono one-shot (an odd length: the data then needs one more zero point to stay even) and
    // a stereo looped sample, with long names to shorten.
    auto monoAudio = awkwardAudio (1, 201, 1);
    auto stereoAudio = awkwardAudio (2, 300, 2);
    auto mono = sampleOf ("autosample_k060_v01_rr01.wav", monoAudio);
    mono.loKey = 0;
    mono.hiKey = 64;
    mono.loVel = 1;
    mono.hiVel = 63;
    mono.rootKey = 60;
    mono.fineTuneCents = 12;
    auto stereo = sampleOf ("autosample_k072_v02_rr01.wav", stereoAudio);
    stereo.sampleRate = 44100.0;
    stereo.loKey = 65;
    stereo.hiKey = 127;
    stereo.loVel = 64;
    stereo.hiVel = 127;
    stereo.rootKey = 72;
    stereo.fineTuneCents = -7;
    stereo.loopStart = 20;
    stereo.loopEnd = 260;

    const juce::String title ("A title longer than twenty characters");
    const auto file = writeToMemory (title, { mono, stereo });
    const auto sf = readSoundFont (file);
    ASSERT_EQ (sf.problem, "");

    const std::vector<std::string> layout { "INFO/ifil", "INFO/isng", "INFO/INAM", "INFO/ISFT", "sdta/smpl", "sdta/sm24",
                                            "pdta/phdr", "pdta/pbag", "pdta/pmod", "pdta/pgen", "pdta/inst", "pdta/ibag",
                                            "pdta/imod", "pdta/igen", "pdta/shdr" };
    EXPECT_EQ (sf.layout, layout);
    EXPECT_EQ (le16 (sf["INFO/ifil"].data), 2);
    EXPECT_EQ (le16 (sf["INFO/ifil"].data + 2), 4);
    EXPECT_EQ (nameField (sf["INFO/isng"].data, sf["INFO/isng"].size), "EMU8000");
    EXPECT_EQ (nameField (sf["INFO/INAM"].data, sf["INFO/INAM"].size), "A title longer than twenty characters");
    EXPECT_NE (nameField (sf["INFO/ISFT"].data, sf["INFO/ISFT"].size), "");

    // One preset, bank 0 program 0, of one zone holding instrument 0.
    const auto& phdr = sf["pdta/phdr"];
    ASSERT_EQ (phdr.size, 2u * 38);
    EXPECT_EQ (nameField (phdr.data), "A title longer than ");
    EXPECT_EQ (le16 (phdr.data + 20), 0);
    EXPECT_EQ (le16 (phdr.data + 22), 0);
    EXPECT_EQ (nameField (phdr.data + 38), "EOP");
    EXPECT_EQ (le16 (phdr.data + 38 + 24) - le16 (phdr.data + 24), 1);
    ASSERT_EQ (sf["pdta/pgen"].size, 8u);
    EXPECT_EQ (le16 (sf["pdta/pgen"].data), 41);
    EXPECT_EQ (le16 (sf["pdta/pgen"].data + 2), 0);
    EXPECT_EQ (sf["pdta/pmod"].size, 10u);
    EXPECT_EQ (nameField (sf["pdta/inst"].data + 22), "EOI");

    // A global zone of velocity overrides, then a zone per sample header.
    ASSERT_EQ (sf.instrumentZones.size(), 4u);
    const auto& global = sf.instrumentZones[0];
    EXPECT_TRUE (global.generators.empty());
    auto mods = global.modulators;
    std::sort (mods.begin(), mods.end());
    const std::vector<Modulator> overrides { { 0x0102, 8, 0, 0x0000, 0 }, { 0x0102, 8, 0, 0x0c02, 0 },
                                             { 0x0102, 8, 0, 0x0d02, 0 }, { 0x0502, 48, 0, 0x0000, 0 } };
    EXPECT_EQ (mods, overrides);

    struct Expected
    {
        const SoundFontSample* sample;
        int channel, pan, type;
        std::string name;
        const juce::AudioBuffer<float>* audio;
    };
    const Expected expected[] = { { &mono, 0, 0, 1, "sample_k060_v01_rr01", monoAudio.get() },
                                  { &stereo, 0, -500, 4, "mple_k072_v02_rr01_L", stereoAudio.get() },
                                  { &stereo, 1, 500, 2, "mple_k072_v02_rr01_R", stereoAudio.get() } };
    ASSERT_EQ (sf.samples.size(), 3u);
    EXPECT_EQ (sf["sdta/smpl"].size, 2 * sf["sdta/sm24"].size);
    const auto points = (juce::uint32) sf["sdta/sm24"].size;
    for (int z = 0; z < 3; ++z)
    {
        SCOPED_TRACE (z);
        const auto& e = expected[z];
        const auto& s = *e.sample;
        const auto& zone = sf.instrumentZones[(size_t) z + 1];
        EXPECT_TRUE (zone.modulators.empty());
        ASSERT_GE (zone.generators.size(), 3u);
        EXPECT_EQ (zone.generators.front().oper, 43);
        EXPECT_EQ (zone.generators.front().low(), s.loKey);
        EXPECT_EQ (zone.generators.front().high(), s.hiKey);
        EXPECT_EQ (zone.generators[1].oper, 44);
        EXPECT_EQ (zone.generators[1].low(), s.loVel);
        EXPECT_EQ (zone.generators[1].high(), s.hiVel);
        EXPECT_EQ (zone.generators.back().oper, 53);
        ASSERT_LT (zone.generators.back().value(), 3);
        const auto& h = sf.samples[(size_t) zone.generators.back().value()];
        EXPECT_EQ (h.name, e.name);

        std::map<int, int> values;
        for (const auto& g : zone.generators)
            values[g.oper] = g.value();
        EXPECT_EQ (values[58], s.rootKey);
        EXPECT_EQ (values[52], s.fineTuneCents);
        EXPECT_EQ (values[54], s.loopStart >= 0 ? 3 : 0);
        EXPECT_EQ (values.count (17) ? values[17] : 0, e.pan);
        ASSERT_EQ (values.count (38), 1u);
        EXPECT_LE (values[38], 8000);

        EXPECT_EQ (h.type, e.type);
        if (e.type != 1)
        {
            const auto& other = sf.samples[(size_t) h.link];
            EXPECT_EQ (other.type, e.type == 4 ? 2 : 4);
            EXPECT_EQ (&sf.samples[(size_t) other.link], &h);
        }
        EXPECT_EQ (h.sampleRate, (juce::uint32) s.sampleRate);
        EXPECT_EQ (h.originalPitch, s.rootKey);
        EXPECT_EQ (h.pitchCorrection, 0);
        EXPECT_EQ (h.end - h.start, (juce::uint32) s.numSamples);
        if (s.loopStart >= 0)
        {
            EXPECT_EQ (h.loopStart - h.start, (juce::uint32) s.loopStart);
            EXPECT_EQ (h.loopEnd - h.start, (juce::uint32) s.loopEnd);
        }
        // Loop points every player accepts, a one-shot's too.
        EXPECT_LT (h.start + 7, h.loopStart);
        EXPECT_LT (h.loopStart + 31, h.loopEnd);
        EXPECT_LT (h.loopEnd + 7, h.end);

        // At least 46 zero points after the sample, before the next one or the end of the data.
        const auto next = z + 1 < 3 ? sf.samples[(size_t) z + 1].start : points;
        EXPECT_GE (next, h.end + 46);
        ASSERT_LE (next, points);
        for (auto i = h.end; i < next; ++i)
            ASSERT_TRUE (sf.smplPoint (i) == 0 && sf.sm24Point (i) == 0) << i;

        // The data, bit for bit the framework's 24-bit WAV of the same audio.
        const auto wav = wav24Data (*e.audio, s.sampleRate);
        ASSERT_EQ (wav.getSize(), (size_t) (3 * s.numSamples * s.numChannels));
        const auto* w = static_cast<const juce::uint8*> (wav.getData());
        for (int i = 0; i < s.numSamples; ++i)
        {
            const auto* bytes = w + 3 * (i * s.numChannels + e.channel);
            const int high = (short) (bytes[1] | bytes[2] << 8);
            ASSERT_EQ (sf.smplPoint (h.start + (juce::uint32) i), high) << "frame " << i;
            ASSERT_EQ (sf.sm24Point (h.start + (juce::uint32) i), bytes[0]) << "frame " << i;
        }
    }

    // To a file, which seeks past its end where memory cannot: the same bytes.
    TempFolder temp;
    const auto target = temp.root.getChildFile ("t.sf2");
    {
        juce::FileOutputStream stream (target);
        ASSERT_TRUE (stream.openedOk());
        EXPECT_EQ (ventora::writeSoundFont (stream, title, { mono, stereo }), "");
    }
    juce::MemoryBlock onDisk;
    ASSERT_TRUE (target.loadFileAsData (onDisk));
    EXPECT_TRUE (onDisk == file);
}

TEST (SoundFontFile, RefusesWhatTheFormatCannotHoldBeforeWritingAByte)
{
    const auto audio = sines ({ 1000.0 }, { 0.5f }, 480);
    struct Case
    {
        const char* what;
        std::function<void (SoundFontSample&)> change;
        const char* error;
    };
    const Case cases[] = {
        { "three channels", [] (auto& s) { s.numChannels = 3; }, "3 channels" },
        { "too short", [] (auto& s) { s.numSamples = 47; }, "47 frames" },
        { "no sample rate", [] (auto& s) { s.sampleRate = 0.0; }, "sample rate" },
        { "root key", [] (auto& s) { s.rootKey = 128; }, "root key" },
        { "fine tune", [] (auto& s) { s.fineTuneCents = 100; }, "fine tune" },
        { "key range", [] (auto& s) { s.loKey = 70, s.hiKey = 60; }, "key range" },
        { "velocity range", [] (auto& s) { s.hiVel = 128; }, "velocity range" },
        { "loop at the start", [] (auto& s) { s.loopStart = 7, s.loopEnd = 100; }, "loop" },
        { "loop too short", [] (auto& s) { s.loopStart = 100, s.loopEnd = 131; }, "loop" },
        { "loop at the end", [] (auto& s) { s.loopStart = 100, s.loopEnd = 473; }, "loop" },
        { "loop end only", [] (auto& s) { s.loopEnd = 300; }, "loop" },
        { "over 4 GB", [] (auto& s) { s.numChannels = 2, s.numSamples = 800'000'000; }, "too long" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto good = sampleOf ("good.wav", audio);
        auto bad = sampleOf ("bad.wav", audio);
        c.change (bad);
        bad.load = [] (juce::String&) -> std::shared_ptr<const juce::AudioBuffer<float>>
        {
            ADD_FAILURE() << "read before the list was checked";
            return nullptr;
        };
        juce::MemoryOutputStream out;
        const auto error = ventora::writeSoundFont (out, "t", { good, bad });
        EXPECT_TRUE (error.contains (c.error)) << error;
        EXPECT_EQ (out.getDataSize(), 0u);
    }
    // A loop at its limits is fine.
    auto edge = sampleOf ("edge.wav", audio);
    edge.loopStart = 8;
    edge.loopEnd = 472;
    juce::MemoryOutputStream out;
    EXPECT_EQ (ventora::writeSoundFont (out, "t", { edge }), "");
    EXPECT_TRUE (ventora::writeSoundFont (out, "t", {}).isNotEmpty());

    juce::MemoryOutputStream compressed;
    {
        juce::GZIPCompressorOutputStream unseekable (compressed);
        EXPECT_TRUE (ventora::writeSoundFont (unseekable, "t", { edge }).contains ("cannot seek"));
    }
}

TEST (SoundFontFile, ALoadThatFailsFailsTheSave)
{
    const auto audio = sines ({ 1000.0 }, { 0.5f }, 480);
    auto unreadable = sampleOf ("gone.wav", audio);
    unreadable.load = [] (juce::String& error) -> std::shared_ptr<const juce::AudioBuffer<float>>
    {
        error = "the disk went away";
        return nullptr;
    };
    auto shorter = sampleOf ("shorter.wav", audio);
    shorter.numSamples = 960; // the file on disk holds less than the take said
    for (const auto& [sample, expected] : { std::pair { unreadable, "gone.wav: the disk went away" },
                                            std::pair { shorter, "shorter.wav: read 480 frames of 1 channel, expected 960 frames of 1 channel" } })
    {
        juce::MemoryOutputStream out;
        const auto error = ventora::writeSoundFont (out, "t", { sampleOf ("fine.wav", audio), sample });
        EXPECT_TRUE (error.startsWith (expected)) << error;
    }
}

// ---- The file played by FluidSynth.

namespace
{
class Player
{
public:
    explicit Player (const juce::MemoryBlock& sf2)
    {
        file.replaceWithData (sf2.getData(), sf2.getSize());
    }

    // A note from frame 0, held `held` frames, then `after` more, each in a synth of its own: a
    // synth that has played can carry a voice of the last note into the next, whatever is stopped.
    juce::AudioBuffer<float> play (int key, int velocity, int held, int after) const
    {
        juce::AudioBuffer<float> out (2, held + after);
        out.clear();
        auto* settings = new_fluid_settings();
        fluid_settings_setnum (settings, "synth.sample-rate", rate);
        fluid_settings_setint (settings, "synth.reverb.active", 0);
        fluid_settings_setint (settings, "synth.chorus.active", 0);
        fluid_settings_setnum (settings, "synth.gain", 1.0);
        auto* synth = new_fluid_synth (settings);
        const int id = fluid_synth_sfload (synth, file.getFullPathName().toRawUTF8(), 1);
        const bool loaded = id != FLUID_FAILED && fluid_synth_program_select (synth, 0, id, 0, 0) == FLUID_OK;
        EXPECT_TRUE (loaded) << "FluidSynth did not load the file";
        if (loaded)
        {
            fluid_synth_noteon (synth, 0, key, velocity);
            fluid_synth_write_float (synth, held, out.getWritePointer (0), 0, 1, out.getWritePointer (1), 0, 1);
            fluid_synth_noteoff (synth, 0, key);
            fluid_synth_write_float (synth, after, out.getWritePointer (0), held, 1, out.getWritePointer (1), held, 1);
        }
        delete_fluid_synth (synth);
        delete_fluid_settings (settings);
        return out;
    }

private:
    TempFolder folder;
    juce::File file = folder.root.getChildFile ("test.sf2");
};

// The amplitude of the sine of `frequency` in [start, start + n).
double levelAt (const juce::AudioBuffer<float>& audio, int ch, int start, int n, double frequency)
{
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double phase = 2.0 * juce::MathConstants<double>::pi * frequency * i / rate;
        re += audio.getSample (ch, start + i) * std::cos (phase);
        im += audio.getSample (ch, start + i) * std::sin (phase);
    }
    return 2.0 * std::sqrt (re * re + im * im) / n;
}

// From the rising zero crossings, interpolated.
double frequencyOf (const juce::AudioBuffer<float>& audio, int ch, int start, int n)
{
    const float* x = audio.getReadPointer (ch);
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = start + 1; i < start + n; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            last = (i - 1) + x[i - 1] / (double) (x[i - 1] - x[i]);
            if (crossings++ == 0)
                first = last;
        }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

double rmsOf (const juce::AudioBuffer<float>& audio, int start, int n)
{
    return audio.getRMSLevel (0, start, n);
}

double dB (double ratio)
{
    return 20.0 * std::log10 (ratio);
}

int lastFrameAbove (const juce::AudioBuffer<float>& audio, float level)
{
    for (int i = audio.getNumSamples(); --i >= 0;)
        if (std::abs (audio.getSample (0, i)) > level || std::abs (audio.getSample (1, i)) > level)
            return i;
    return -1;
}
} // namespace

TEST (SoundFontPlayer, EachKeyAndVelocityPlaysItsZoneAtTheSampleLevel)
{
    // Two layers on keys 60..71 (a high tone in the loud one, where a velocity-to-filter modulator
    // would show; FluidSynth 2.3 holds its own at 0, so here the level is velocity-to-attenuation's),
    // and a key range of its own with a root key and a fine tune.
    const int frames = 24000;
    auto soft = sampleOf ("soft.wav", sines ({ 1000.0 }, { 0.2f }, frames));
    soft.loKey = 60, soft.hiKey = 71, soft.loVel = 1, soft.hiVel = 63, soft.rootKey = 60;
    auto loud = sampleOf ("loud.wav", sines ({ 12000.0 }, { 0.4f }, frames));
    loud.loKey = 60, loud.hiKey = 71, loud.loVel = 64, loud.hiVel = 127, loud.rootKey = 60;
    auto tuned = sampleOf ("tuned.wav", sines ({ 1000.0 }, { 0.2f }, frames));
    tuned.loKey = 72, tuned.hiKey = 83, tuned.loVel = 1, tuned.hiVel = 127, tuned.rootKey = 72, tuned.fineTuneCents = 50;
    Player player (writeToMemory ("layers", { soft, loud, tuned }));

    struct Note
    {
        int key, velocity;
        double frequency;
    };
    const Note notes[] = { { 60, 1, 1000.0 }, { 60, 63, 1000.0 }, { 60, 64, 12000.0 }, { 60, 127, 12000.0 },
                           { 67, 30, 1000.0 * std::pow (2.0, 7.0 / 12.0) }, { 79, 100, 1000.0 * std::pow (2.0, 750.0 / 1200.0) } };
    std::map<int, double> levels; // by velocity, on key 60
    for (const auto& n : notes)
    {
        SCOPED_TRACE (juce::String (n.key) + " at " + juce::String (n.velocity));
        const auto out = player.play (n.key, n.velocity, 12000, 0);
        EXPECT_NEAR (frequencyOf (out, 0, 2400, 9600), n.frequency, n.frequency * 1.0e-3);
        const double other = n.frequency < 5000.0 ? 12000.0 : 1000.0;
        EXPECT_LT (dB (levelAt (out, 0, 2400, 9600, other) / rmsOf (out, 2400, 9600)), -60.0);
        if (n.key == 60)
            levels[n.velocity] = rmsOf (out, 2400, 9600);
    }
    // Velocity picks the layer and nothing else: the same level across each layer.
    EXPECT_NEAR (dB (levels[1] / levels[63]), 0.0, 0.05);
    EXPECT_NEAR (dB (levels[64] / levels[127]), 0.0, 0.05);
    EXPECT_NEAR (dB (levels[1] / 0.2), dB (levels[127] / 0.4), 1.0); // each at its recorded level

    for (int key : { 59, 84 })
        EXPECT_EQ (player.play (key, 100, 4800, 0).getMagnitude (0, 4800), 0.0f) << key;
}

TEST (SoundFontPlayer, StereoSidesAndLowBytesReachTheOutput)
{
    auto stereo = sampleOf ("stereo.wav", sines ({ 1000.0, 2500.0 }, { 0.5f, 0.25f }, 24000));
    stereo.loKey = stereo.hiKey = stereo.rootKey = 60;
    // A tone under a 16-bit step (3e-5) keeps its level only if the low bytes are played.
    auto quiet = sampleOf ("quiet.wav", sines ({ 1000.0 }, { 4.0e-6f }, 24000));
    quiet.loKey = quiet.hiKey = quiet.rootKey = 62;
    auto reference = sampleOf ("reference.wav", sines ({ 1000.0 }, { 0.4f }, 24000));
    reference.loKey = reference.hiKey = reference.rootKey = 64;
    Player player (writeToMemory ("stereo", { stereo, quiet, reference }));

    const auto out = player.play (60, 100, 12000, 0);
    const double left = levelAt (out, 0, 2400, 9600, 1000.0), right = levelAt (out, 1, 2400, 9600, 2500.0);
    EXPECT_NEAR (dB (left / right), dB (0.5 / 0.25), 0.1);
    EXPECT_LT (dB (levelAt (out, 0, 2400, 9600, 2500.0) / left), -80.0);
    EXPECT_LT (dB (levelAt (out, 1, 2400, 9600, 1000.0) / right), -80.0);

    const double soft = levelAt (player.play (62, 100, 12000, 0), 0, 2400, 9600, 1000.0);
    const double loud = levelAt (player.play (64, 100, 12000, 0), 0, 2400, 9600, 1000.0);
    EXPECT_NEAR (dB (soft / loud), dB (4.0e-6 / 0.4), 0.3);
}

namespace
{
// 0.2 s of a 1 kHz sine, its last 960 frames fading out as a recorded release; as a loop, a
// whole number of periods between frames 960 and 8640.
SoundFontSample sustainedTone (bool looped)
{
    const int frames = 9600, tail = 960;
    auto audio = sines ({ 1000.0 }, { 0.5f }, frames);
    for (int i = frames - tail; i < frames; ++i)
        audio->setSample (0, i, audio->getSample (0, i) * (float) (frames - i) / (float) tail);
    auto s = sampleOf (looped ? "looped.wav" : "oneshot.wav", audio);
    s.loKey = s.hiKey = s.rootKey = 60;
    if (looped)
        s.loopStart = 960, s.loopEnd = frames - tail;
    return s;
}
} // namespace

TEST (SoundFontPlayer, LoopedSampleSustainsThenPlaysItsRelease)
{
    const auto tone = sustainedTone (true);
    Player player (writeToMemory ("looped", { tone }));

    const int held = 3 * tone.numSamples, window = 960;
    const auto out = player.play (60, 100, held, 2 * tone.numSamples);
    // Held three times its length: never silent, the level steady through every pass of the loop.
    const double level = rmsOf (out, 2 * window, window);
    ASSERT_GT (level, 0.1);
    for (int at = 2 * window; at + window <= held; at += window)
        ASSERT_NEAR (dB (rmsOf (out, at, window) / level), 0.0, 0.1) << at;

    // After the key-up the loop plays to its end, then the recorded release, and the note ends
    // with the sample; the envelope takes next to nothing off them.
    const int loopLength = tone.loopEnd - tone.loopStart;
    const int stillToPlay = tone.loopEnd - (tone.loopStart + (held - tone.loopStart) % loopLength) + (tone.numSamples - tone.loopEnd);
    EXPECT_NEAR (dB (rmsOf (out, held, 480) / level), 0.0, 0.5);
    EXPECT_NEAR (lastFrameAbove (out, 1.0e-4f), held + stillToPlay, 64);
    const int tailStart = held + stillToPlay - (tone.numSamples - tone.loopEnd);
    const double recorded = std::sqrt (1.0 / 3.0) * level; // a linear fade over a steady sine
    EXPECT_NEAR (dB (rmsOf (out, tailStart, tone.numSamples - tone.loopEnd) / recorded), 0.0, 1.0);
}

TEST (SoundFontPlayer, OneShotPlaysToItsEndAndNoFurther)
{
    const auto tone = sustainedTone (false);
    Player player (writeToMemory ("one-shot", { tone }));

    // Held three times its length: it does not loop.
    const auto held = player.play (60, 100, 3 * tone.numSamples, 0);
    EXPECT_NEAR (lastFrameAbove (held, 1.0e-4f), tone.numSamples, 64);

    // Let go early: a note-off does not cut it, it plays on nearly at its level to its end.
    const int keyUp = 2400, fadeStart = tone.numSamples - 960;
    const auto released = player.play (60, 100, keyUp, 2 * tone.numSamples);
    const double before = rmsOf (released, 960, keyUp - 960);
    EXPECT_NEAR (dB (rmsOf (released, fadeStart - 960, 960) / before), 0.0, 1.0);
    EXPECT_NEAR (lastFrameAbove (released, 1.0e-4f), tone.numSamples, 64);
}
