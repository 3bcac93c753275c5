// The Hydrogen drum kit writer: its archive unpacked by the system's tar (the files byte for byte,
// drumkit.xml parsed strictly: each key's instrument at its place and which files each velocity
// reaches), its refusals, and the kit checked, installed and played by Hydrogen's own h2cli,
// offline: every hit at a chosen velocity must sound its key's sample of the right layer, round
// robins in turn, and the keys between the groups nothing.
#include "StrictXml.h"
#include "TestSupport.h"

#include "export/HydrogenKit.h"

#include <cmath>
#include <map>
#include <set>

namespace
{
constexpr double rate = 44100.0;
constexpr double sampleSeconds = 0.12;
constexpr float amplitude = 0.5f;
const juce::String kitName = "Ventora Test Kit";

// A sine burst with short fades, 16-bit mono: each of the fixture's files at its own frequency.
void writeSine (const juce::File& file, double frequency)
{
    const int frames = (int) (sampleSeconds * rate), fade = 200;
    juce::AudioBuffer<float> audio (1, frames);
    for (int i = 0; i < frames; ++i)
        audio.setSample (0, i, amplitude * (float) std::min ({ 1.0, i / (double) fade, (frames - 1 - i) / (double) fade })
                                   * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate));
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 1, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, frames));
}

struct FixtureSample
{
    juce::String file;
    int layer, roundRobin;
    double frequency;
};

struct FixtureInstrument
{
    int key;
    juce::String name;
    int layers;
    std::vector<FixtureSample> samples;
};

// Kick: three layers of two round robins. Snare on 39 (37 and 38 empty): two layers. Tom: three
// layers, the middle one empty. Low on 35, below Hydrogen's first MIDI note.
std::vector<FixtureInstrument> fixture()
{
    std::vector<FixtureInstrument> kit {
        { 36, "Kick <1> & \"deep\"", 3, {} }, { 39, "Snare", 2, {} }, { 40, "Tom", 3, {} }, { 35, "Low", 1, {} }
    };
    double frequency = 400.0;
    const auto add = [&] (FixtureInstrument& i, int layer, int rr)
    {
        i.samples.push_back ({ "kit_k" + juce::String (i.key) + "_v" + juce::String (layer + 1) + "_rr" + juce::String (rr + 1) + ".wav",
                               layer, rr, frequency });
        frequency += 100.0;
    };
    for (int layer = 0; layer < 3; ++layer)
        for (int rr = 0; rr < 2; ++rr)
            add (kit[0], layer, rr);
    add (kit[1], 0, 0);
    add (kit[1], 1, 0);
    add (kit[2], 0, 0);
    add (kit[2], 2, 0);
    add (kit[3], 0, 0);
    return kit;
}

std::vector<ventora::KitInstrument> writeSamples (const std::vector<FixtureInstrument>& kit, const juce::File& folder)
{
    std::vector<ventora::KitInstrument> instruments;
    for (const auto& i : kit)
    {
        ventora::KitInstrument instrument { i.key, i.name, i.layers, {} };
        for (const auto& s : i.samples)
        {
            writeSine (folder.getChildFile (s.file), s.frequency);
            instrument.samples.push_back ({ folder.getChildFile (s.file), s.layer, s.roundRobin });
        }
        instruments.push_back (instrument);
    }
    return instruments;
}

// The fixture's instruments in Hydrogen's order: key 36 + i at i, empty places for 37 and 38,
// then the key below 36.
const std::vector<int> placeKeys { 36, 37, 38, 39, 40, 35 };

const FixtureInstrument* instrumentOnKey (const std::vector<FixtureInstrument>& kit, int key)
{
    for (const auto& i : kit)
        if (i.key == key)
            return &i;
    return nullptr;
}

// The layer a velocity (0..1) should play: the layers with samples tile 0..1 evenly, softest
// first, a boundary belonging to the lower one (as 1..127 splits in the SFZ).
int expectedLayer (const FixtureInstrument& instrument, double velocity)
{
    std::vector<int> present;
    for (const auto& s : instrument.samples)
        if (std::find (present.begin(), present.end(), s.layer) == present.end())
            present.push_back (s.layer);
    std::sort (present.begin(), present.end());
    const int n = (int) present.size();
    const int index = juce::jlimit (0, n - 1, (int) std::ceil (velocity * n - 1e-9) - 1);
    return present[(size_t) index];
}

struct Outcome
{
    bool finished = false;
    int exitCode = -1;
    juce::String log;
};

// Runs a command with its output in `log`, waiting at most `timeoutMs`.
Outcome run (juce::StringArray command, const juce::File& log, int timeoutMs = 60000)
{
    command.insert (0, log.getFullPathName());
    command.insert (0, "sh");
    command.insert (0, "log=$1; shift; exec \"$@\" > \"$log\" 2>&1");
    command.insert (0, "-c");
    command.insert (0, "sh");
    Outcome outcome;
    juce::ChildProcess process;
    if (! process.start (command, 0))
        return outcome;
    outcome.finished = process.waitForProcessToFinish (timeoutMs);
    if (! outcome.finished)
        process.kill();
    else
        outcome.exitCode = (int) process.getExitCode();
    // The end of what it said, for a failure's message.
    const auto lines = juce::StringArray::fromLines (log.loadFileAsString());
    for (int i = std::max (0, lines.size() - 15); i < lines.size(); ++i)
        outcome.log << lines[i] << "\n";
    return outcome;
}

std::unique_ptr<juce::XmlElement> unpackedKit (const juce::File& archive, const juce::File& into)
{
    into.createDirectory();
    const auto tar = run ({ "tar", "-xzf", archive.getFullPathName(), "-C", into.getFullPathName() }, into.getSiblingFile ("tar.log"));
    EXPECT_TRUE (tar.finished && tar.exitCode == 0) << tar.log;
    const auto xml = into.getChildFile (kitName).getChildFile ("drumkit.xml");
    EXPECT_EQ (strictXmlError (xml), "");
    return juce::XmlDocument::parse (xml);
}

juce::String childText (const juce::XmlElement& e, const char* tag)
{
    const auto* child = e.getChildByName (tag);
    return child != nullptr ? child->getAllSubText() : juce::String ("<missing " + juce::String (tag) + ">");
}

// Which files Hydrogen considers for a velocity: every layer whose range holds it (as a float).
std::set<juce::String> filesFor (const juce::XmlElement& instrument, float velocity)
{
    std::set<juce::String> files;
    if (const auto* component = instrument.getChildByName ("instrumentComponent"))
        for (const auto* layer : component->getChildWithTagNameIterator ("layer"))
            if (velocity >= childText (*layer, "min").getFloatValue() && velocity <= childText (*layer, "max").getFloatValue())
                files.insert (childText (*layer, "filename"));
    return files;
}

std::set<juce::String> filesOfLayer (const FixtureInstrument& instrument, int layer)
{
    std::set<juce::String> files;
    for (const auto& s : instrument.samples)
        if (s.layer == layer)
            files.insert (s.file);
    return files;
}

TEST (HydrogenKit, ArchiveUnpacksToTheKitWithEachKeyAtItsPlace)
{
    TempFolder temp;
    const auto kit = fixture();
    const auto instruments = writeSamples (kit, temp.root);
    const auto archive = temp.root.getChildFile ("BASE.h2drumkit");
    ASSERT_EQ (ventora::writeHydrogenKit (archive, kitName, instruments), "");

    const auto unpacked = temp.root.getChildFile ("unpacked");
    const auto xml = unpackedKit (archive, unpacked);
    ASSERT_NE (xml, nullptr);

    // The folder holds drumkit.xml and every sample, byte for byte.
    const auto folder = unpacked.getChildFile (kitName);
    EXPECT_EQ (unpacked.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1 + 11);
    for (const auto& i : kit)
        for (const auto& s : i.samples)
        {
            juce::MemoryBlock written, original;
            folder.getChildFile (s.file).loadFileAsData (written);
            temp.root.getChildFile (s.file).loadFileAsData (original);
            EXPECT_TRUE (written == original && written.getSize() > 0) << s.file;
        }

    EXPECT_EQ (xml->getTagName(), "drumkit_info");
    EXPECT_EQ (childText (*xml, "name"), kitName);
    const auto* list = xml->getChildByName ("instrumentList");
    ASSERT_NE (list, nullptr);
    ASSERT_EQ (list->getNumChildElements(), (int) placeKeys.size());
    for (int place = 0; place < list->getNumChildElements(); ++place)
    {
        const auto& instrument = *list->getChildElement (place);
        const int key = placeKeys[(size_t) place];
        SCOPED_TRACE ("key " + std::to_string (key));
        EXPECT_EQ (childText (instrument, "id"), juce::String (place));
        EXPECT_EQ (childText (instrument, "midiOutNote"), juce::String (key));
        // Every instrument has a component, even an empty one: Hydrogen drops one without.
        EXPECT_NE (instrument.getChildByName ("instrumentComponent"), nullptr);

        const auto* source = instrumentOnKey (kit, key);
        if (source == nullptr)
        {
            EXPECT_TRUE (filesFor (instrument, 0.5f).empty());
            continue;
        }
        EXPECT_EQ (childText (instrument, "name"), source->name);
        EXPECT_EQ (childText (instrument, "sampleSelectionAlgo"), key == 36 ? "ROUND_ROBIN" : "VELOCITY");
        EXPECT_EQ (childText (instrument, "applyVelocity"), "false");

        // Every MIDI velocity, and pattern velocities on and beside the boundaries, reach just
        // the files of one layer: never two layers' round robins, never none.
        std::vector<double> velocities { 0.0, 0.5, 0.8, 1.0 / 3.0, 2.0 / 3.0, 0.2, 0.4, 0.6 };
        for (int v = 1; v <= 127; ++v)
            velocities.push_back (v / 127.0);
        for (const auto v : velocities)
            EXPECT_EQ (filesFor (instrument, (float) v), filesOfLayer (*source, expectedLayer (*source, v))) << "velocity " << v;
    }
}

TEST (HydrogenKit, KeepsWithinHydrogensSixteenLayersByDroppingLaterRoundRobins)
{
    TempFolder temp;
    ventora::KitInstrument big { 36, "Big", 5, {} };
    for (int layer = 0; layer < 5; ++layer)
        for (int rr = 0; rr < 5; ++rr)
        {
            const auto file = temp.root.getChildFile ("big_v" + juce::String (layer + 1) + "_rr" + juce::String (rr + 1) + ".wav");
            file.replaceWithText ("RIFF");
            big.samples.push_back ({ file, layer, rr });
        }
    const auto archive = temp.root.getChildFile ("BASE.h2drumkit");
    ASSERT_EQ (ventora::writeHydrogenKit (archive, kitName, { big }), "");
    const auto xml = unpackedKit (archive, temp.root.getChildFile ("unpacked"));
    ASSERT_NE (xml, nullptr);

    // Three round robins of each of the five layers: 15 of Hydrogen's 16.
    std::set<juce::String> files;
    const auto* instrument = xml->getChildByName ("instrumentList")->getChildElement (0);
    for (const auto* layer : instrument->getChildByName ("instrumentComponent")->getChildWithTagNameIterator ("layer"))
        files.insert (childText (*layer, "filename"));
    std::set<juce::String> expected;
    for (int layer = 0; layer < 5; ++layer)
        for (int rr = 0; rr < 3; ++rr)
            expected.insert ("big_v" + juce::String (layer + 1) + "_rr" + juce::String (rr + 1) + ".wav");
    EXPECT_EQ (files, expected);
    EXPECT_EQ (temp.root.getChildFile ("unpacked").getChildFile (kitName).getNumberOfChildFiles (juce::File::findFiles), 1 + 15);
}

// Paths past ustar's 100 + 155 bytes, and names in UTF-8, arrive whole.
TEST (HydrogenKit, LongAndNonAsciiNamesArriveWhole)
{
    TempFolder temp;
    const juce::String longKit = juce::String::repeatedString (juce::CharPointer_UTF8 ("Kit \xc3\xa9t\xc3\xa9 "), 20).trim();
    const juce::String longFile = juce::String::repeatedString ("snare-", 30) + juce::String (juce::CharPointer_UTF8 ("\xe5\xa4\xaa\xe9\xbc\x93.wav"));
    ASSERT_GT (longKit.getNumBytesAsUTF8() + longFile.getNumBytesAsUTF8(), (size_t) 255);
    const auto wav = temp.root.getChildFile (longFile);
    ASSERT_TRUE (wav.replaceWithText ("RIFF data"));

    const auto archive = temp.root.getChildFile ("BASE.h2drumkit");
    ASSERT_EQ (ventora::writeHydrogenKit (archive, longKit, { { 36, "Snare", 1, { { wav, 0, 0 } } } }), "");
    const auto unpacked = temp.root.getChildFile ("unpacked");
    unpacked.createDirectory();
    const auto tar = run ({ "tar", "-xzf", archive.getFullPathName(), "-C", unpacked.getFullPathName() }, temp.root.getChildFile ("tar.log"));
    ASSERT_TRUE (tar.finished && tar.exitCode == 0) << tar.log;
    EXPECT_EQ (unpacked.getChildFile (longKit).getChildFile (longFile).loadFileAsString(), "RIFF data");
    EXPECT_EQ (strictXmlError (unpacked.getChildFile (longKit).getChildFile ("drumkit.xml")), "");
}

// What the kit cannot be written from: a reason, the archive as it was, no other file left.
TEST (HydrogenKit, RefusesWhatItCannotWriteAndLeavesNothing)
{
    TempFolder temp;
    const auto a = temp.root.getChildFile ("a.wav"), b = temp.root.getChildFile ("sub").getChildFile ("a.wav");
    a.replaceWithText ("RIFF");
    b.create();
    b.replaceWithText ("RIFF");
    const auto one = [] (int key, const juce::File& f, int layer = 0, int layers = 1)
    {
        return ventora::KitInstrument { key, "S", layers, { { f, layer, 0 } } };
    };
    std::vector<ventora::KitInstrument> seventeenLayers { { 36, "S", 17, {} } };
    for (int layer = 0; layer < 17; ++layer)
    {
        const auto f = temp.root.getChildFile ("l" + juce::String (layer) + ".wav");
        f.replaceWithText ("RIFF");
        seventeenLayers[0].samples.push_back ({ f, layer, 0 });
    }

    struct Case
    {
        const char* what;
        juce::String name;
        std::vector<ventora::KitInstrument> instruments;
    };
    const std::vector<Case> cases {
        { "no instruments", kitName, {} },
        { "key above 127", kitName, { one (128, a) } },
        { "negative key", kitName, { one (-1, a) } },
        { "two groups on one key", kitName, { one (40, a), one (40, a) } },
        { "sample outside the layers", kitName, { one (36, a, 2, 2) } },
        { "missing sample", kitName, { one (36, temp.root.getChildFile ("gone.wav")) } },
        { "two files of one name", kitName, { one (36, a), one (37, b) } },
        { "slash in the kit name", "a/b", { one (36, a) } },
        { "empty kit name", "", { one (36, a) } },
        { "kit name XML cannot hold", juce::String::charToString (1), { one (36, a) } },
        { "seventeen velocity layers", kitName, seventeenLayers },
    };

    const auto archive = temp.root.getChildFile ("BASE.h2drumkit");
    archive.replaceWithText ("the previous kit");
    const auto before = temp.root.getNumberOfChildFiles (juce::File::findFilesAndDirectories);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_NE (ventora::writeHydrogenKit (archive, c.name, c.instruments), "");
        EXPECT_EQ (archive.loadFileAsString(), "the previous kit");
        EXPECT_EQ (temp.root.getNumberOfChildFiles (juce::File::findFilesAndDirectories), before);
    }
}

// ---- Hydrogen itself

juce::File h2cli()
{
    for (const auto* path : { "/usr/bin/h2cli", "/usr/local/bin/h2cli" })
        if (juce::File (path).existsAsFile())
            return juce::File (path);
    return {};
}

// h2cli with a home of its own: its settings, kits and temporary files stay in `home`, its audio
// driver is the fake one (export writes the file itself), and it starts no JACK server.
juce::StringArray h2cliCommand (const juce::File& home, const juce::StringArray& args)
{
    juce::StringArray command { "env", "HOME=" + home.getFullPathName(),
                                "XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName(),
                                "XDG_DATA_HOME=" + home.getChildFile (".local/share").getFullPathName(),
                                "XDG_CACHE_HOME=" + home.getChildFile (".cache").getFullPathName(),
                                "TMPDIR=" + home.getChildFile ("tmp").getFullPathName(), "JACK_NO_START_SERVER=1",
                                h2cli().getFullPathName() };
    command.addArray (args);
    return command;
}

void prepareHome (const juce::File& home)
{
    home.getChildFile ("tmp").createDirectory();
    home.getChildFile (".hydrogen").createDirectory();
    home.getChildFile (".hydrogen/hydrogen.conf")
        .replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hydrogen_preferences>\n <audio_engine>\n"
                          "  <audio_driver>Fake</audio_driver>\n </audio_engine>\n</hydrogen_preferences>\n");
}

struct Hit
{
    int place;       // the instrument's place in the kit
    double velocity; // 0..1
};

constexpr int ticksPerBar = 192, hitTicks = 24, hitsPerBar = ticksPerBar / hitTicks;
constexpr double bpm = 120.0;

double hitFrame (int index)
{
    return index * hitTicks * rate * 60.0 / (bpm * 48.0); // 48 ticks a beat
}

// A song of one bar per eight hits, its instruments the kit's (h2cli -k swaps the kit in).
juce::String songText (const std::vector<Hit>& hits, int places)
{
    juce::XmlElement song ("song");
    const auto text = [] (juce::XmlElement& parent, const char* tag, const juce::String& value)
    { parent.createNewChildElement (tag)->addTextElement (value); };
    for (const auto& [tag, value] : std::initializer_list<std::pair<const char*, juce::String>> {
             { "version", "1.2.0" }, { "bpm", juce::String (bpm) }, { "volume", "1" }, { "metronomeVolume", "0" },
             { "name", "hits" }, { "author", "test" }, { "notes", "-" }, { "license", "-" }, { "loopEnabled", "false" },
             { "patternModeMode", "true" }, { "playbackTrackFilename", "" }, { "playbackTrackEnabled", "false" },
             { "playbackTrackVolume", "0" }, { "action_mode", "0" }, { "mode", "song" },
             { "pan_law_type", "RATIO_STRAIGHT_POLYGONAL" }, { "pan_law_k_norm", "1.33333" }, { "humanize_time", "0" },
             { "humanize_velocity", "0" }, { "swing_factor", "0" } })
        text (song, tag, value);
    auto* component = song.createNewChildElement ("componentList")->createNewChildElement ("drumkitComponent");
    text (*component, "id", "0");
    text (*component, "name", "Main");
    text (*component, "volume", "1");
    auto* instruments = song.createNewChildElement ("instrumentList");
    for (int i = 0; i < places; ++i)
    {
        auto* instrument = instruments->createNewChildElement ("instrument");
        text (*instrument, "id", juce::String (i));
        text (*instrument, "name", "i" + juce::String (i));
        text (*instrument, "drumkit", kitName);
        auto* c = instrument->createNewChildElement ("instrumentComponent");
        text (*c, "component_id", "0");
        text (*c, "gain", "1");
    }
    auto* patterns = song.createNewChildElement ("patternList");
    auto* sequence = new juce::XmlElement ("patternSequence");
    for (int bar = 0; bar * hitsPerBar < (int) hits.size(); ++bar)
    {
        auto* pattern = patterns->createNewChildElement ("pattern");
        text (*pattern, "name", "bar" + juce::String (bar));
        text (*pattern, "category", "");
        text (*pattern, "size", juce::String (ticksPerBar));
        text (*pattern, "denominator", "4");
        text (*pattern, "info", "");
        auto* notes = pattern->createNewChildElement ("noteList");
        for (int i = bar * hitsPerBar; i < std::min ((int) hits.size(), (bar + 1) * hitsPerBar); ++i)
        {
            auto* note = notes->createNewChildElement ("note");
            for (const auto& [tag, value] : std::initializer_list<std::pair<const char*, juce::String>> {
                     { "position", juce::String ((i - bar * hitsPerBar) * hitTicks) }, { "leadlag", "0" },
                     { "velocity", juce::String (hits[(size_t) i].velocity, 6) }, { "pan", "0" }, { "pitch", "0" },
                     { "probability", "1" }, { "key", "C0" }, { "length", "-1" },
                     { "instrument", juce::String (hits[(size_t) i].place) }, { "note_off", "false" } })
                text (*note, tag, value);
        }
        text (*sequence->createNewChildElement ("group"), "patternID", "bar" + juce::String (bar));
    }
    song.createNewChildElement ("virtualPatternList");
    song.addChildElement (sequence);
    return song.toString();
}

// The strongest of `frequencies` in `samples`, and how strong (the sine's amplitude).
std::pair<double, double> strongest (const float* samples, int n, const std::set<double>& frequencies)
{
    std::pair<double, double> best { 0.0, 0.0 };
    for (const auto f : frequencies)
    {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double phase = 2.0 * juce::MathConstants<double>::pi * f * i / rate;
            re += samples[i] * std::cos (phase);
            im -= samples[i] * std::sin (phase);
        }
        const double level = 2.0 * std::sqrt (re * re + im * im) / n;
        if (level > best.second)
            best = { f, level };
    }
    return best;
}

TEST (HydrogenKit, HydrogenPlaysEachKeysLayersAndRoundRobins)
{
    if (h2cli() == juce::File())
        GTEST_SKIP() << "h2cli (Debian's hydrogen) is not installed";

    TempFolder temp;
    const auto kit = fixture();
    const auto archive = temp.root.getChildFile ("BASE.h2drumkit");
    ASSERT_EQ (ventora::writeHydrogenKit (archive, kitName, writeSamples (kit, temp.root)), "");
    const auto home = temp.root.getChildFile ("home");
    prepareHome (home);

    const auto check = run (h2cliCommand (home, { "--check", archive.getFullPathName() }), temp.root.getChildFile ("check.log"));
    ASSERT_TRUE (check.finished) << "h2cli --check did not finish";
    EXPECT_EQ (check.exitCode, 0) << "the kit does not validate:\n" << check.log;
    const auto install = run (h2cliCommand (home, { "--install", archive.getFullPathName() }), temp.root.getChildFile ("install.log"));
    ASSERT_TRUE (install.finished && install.exitCode == 0) << install.log;
    ASSERT_TRUE (home.getChildFile (".hydrogen/data/drumkits").getChildFile (kitName).getChildFile ("drumkit.xml").existsAsFile());

    // Each key at soft, middle and loud velocities, some on and beside the layers' boundaries,
    // MIDI's 42 and 43 (either side of a third), and the empty keys 37 and 38.
    const std::vector<Hit> hits {
        { 0, 0.2 }, { 3, 0.5 }, { 0, 0.2 }, { 4, 0.45 }, { 0, 0.2 }, { 3, 0.51 }, { 0, 42 / 127.0 }, { 4, 0.55 },
        { 0, 43 / 127.0 }, { 1, 0.8 }, { 0, 0.5 }, { 2, 0.3 }, { 0, 0.9 }, { 5, 0.7 }, { 0, 0.9 }, { 3, 0.1 },
        { 0, 0.9 }, { 4, 0.8 }, { 0, 1.0 }, { 3, 1.0 }, { 0, 0.7 }, { 4, 0.5 }, { 0, 0.8 }, { 5, 0.1 },
    };
    const auto song = temp.root.getChildFile ("hits.h2song");
    ASSERT_TRUE (song.replaceWithText (songText (hits, (int) placeKeys.size())));
    const auto rendered = temp.root.getChildFile ("rendered.wav");
    const auto render = run (h2cliCommand (home, { "-s", song.getFullPathName(), "-k", kitName, "-o", rendered.getFullPathName() }),
                             temp.root.getChildFile ("render.log"));
    ASSERT_TRUE (render.finished && render.exitCode == 0) << render.log;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (rendered.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr) << render.log;
    ASSERT_EQ (reader->sampleRate, rate);
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    ASSERT_GE (audio.getNumSamples(), (int) hitFrame ((int) hits.size() - 1) + 5000);

    std::set<double> frequencies;
    for (const auto& i : kit)
        for (const auto& s : i.samples)
            frequencies.insert (s.frequency);

    // What each hit should sound: its layer's round robins in turn, one count per layer.
    std::map<std::pair<int, int>, int> played;
    for (size_t h = 0; h < hits.size(); ++h)
    {
        const auto& hit = hits[h];
        const auto* instrument = instrumentOnKey (kit, placeKeys[(size_t) hit.place]);
        SCOPED_TRACE ("hit " + std::to_string (h) + " on key " + std::to_string (placeKeys[(size_t) hit.place]) + " at velocity "
                      + std::to_string (hit.velocity));
        // Past the onset, inside the burst.
        const int start = (int) hitFrame ((int) h) + 500, length = 4096;
        const auto [frequency, level] = strongest (audio.getReadPointer (0, start), length, frequencies);
        if (instrument == nullptr)
        {
            EXPECT_LT (audio.getMagnitude (start - 400, 8000), 1.0e-3f) << "an empty key sounds";
            continue;
        }
        const int layer = expectedLayer (*instrument, hit.velocity);
        std::vector<double> inTurn;
        for (const auto& s : instrument->samples)
            if (s.layer == layer)
                inTurn.push_back (s.frequency);
        const double expected = inTurn[(size_t) (played[{ hit.place, layer }]++ % (int) inTurn.size())];
        EXPECT_EQ (frequency, expected);
        // The level as recorded, whatever the velocity.
        EXPECT_NEAR (level, amplitude, 0.05);
    }
}
} // namespace
