// How well a take is sorted on real sounds. Pitch: notes of General MIDI instruments rendered by
// Debian's FluidSynth (its library, fluid-soundfont-gm, reverb and chorus off) at random keys,
// velocities and lengths, each cut from its onset like a capture. Sound: the recorded kits of
// Debian's hydrogen-drumkits, every velocity layer of several instruments at a random gain, over
// a faint noise floor, grouped by timbre. The figures are printed for the record.
#include "sort/CaptureAnalysis.h"
#include "sort/SoundGroups.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <random>

namespace
{
// The rate every note is rendered at and every capture is analysed at; lengths below are seconds
// times this, so 0.6 s of ring is 28800 frames.
constexpr double rate = 48000.0;
// The General MIDI sound font both synth tests load; when it cannot be read, isLoaded is false and
// those tests stop at their ASSERT.
const char* const soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Owns one FluidSynth settings and synth pair, set to one program on one MIDI channel, and renders
// one note at a time into a stereo JUCE buffer; the destructor frees the synth before the settings
// it was made from.
class FluidSynth
{
public:
    explicit FluidSynth (int program, int midiChannel = 0) : channel (midiChannel)
    {
        // The settings are filled in before new_fluid_synth reads them: the rate matches `rate`,
        // and reverb and chorus are off so a note's tail is the instrument's own sound.
        settings = new_fluid_settings();
        fluid_settings_setnum (settings, "synth.sample-rate", rate);
        fluid_settings_setint (settings, "synth.reverb.active", 0);
        fluid_settings_setint (settings, "synth.chorus.active", 0);
        fluid_settings_setnum (settings, "synth.gain", 1.0);
        synth = new_fluid_synth (settings);
        // True only when the sound font loads and the program can be selected on the channel; the
        // && skips the program change when the load fails.
        loaded = fluid_synth_sfload (synth, soundFont, 1) != FLUID_FAILED
                 && fluid_synth_program_change (synth, channel, program) == FLUID_OK;
    }

    ~FluidSynth()
    {
        delete_fluid_synth (synth);
        delete_fluid_settings (settings);
    }

    bool isLoaded() const { return loaded; }

    // The note `lead` frames in, held for `held` frames and let ring for `after` more.
    juce::AudioBuffer<float> renderNote (int key, int velocity, int lead, int held, int after)
    {
        juce::AudioBuffer<float> out (2, lead + held + after);
        // A new JUCE buffer's samples are not zeroed, so it is cleared before FluidSynth writes
        // into it.
        out.clear();
        // Rendering in three spans puts the note-on exactly `lead` frames in and the note-off
        // `held` frames later, since events take effect between write calls; e.g. lead 10, held
        // 9600 and after 28800 give 38410 frames with the onset at frame 10.
        render (out, 0, lead);
        fluid_synth_noteon (synth, channel, key, velocity);
        render (out, lead, held);
        fluid_synth_noteoff (synth, channel, key);
        render (out, lead + held, after);
        // Stops anything still sounding on the channel, so the next note from this synth starts
        // from silence and not over the last one's tail.
        fluid_synth_all_sounds_off (synth, channel);
        return out;
    }

private:
    void render (juce::AudioBuffer<float>& out, int start, int n)
    {
        // Writes n frames from `start` into the left and right channels, each with a stride of 1
        // because JUCE keeps channels in separate arrays.
        fluid_synth_write_float (synth, n, out.getWritePointer (0), start, 1, out.getWritePointer (1), start, 1);
    }

    int channel = 0;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    bool loaded = false;
};

// The capture of a render: from a few frames before its onset (-60 dB of its peak) until it
// falls for good under that level.
juce::AudioBuffer<float> cutAsCapture (const juce::AudioBuffer<float>& render)
{
    // 0.001 of the peak is -60 dB; getMagnitude over the whole range gives the largest absolute
    // sample of any channel.
    const float level = 0.001f * render.getMagnitude (0, render.getNumSamples());
    // first starts past the end and last at 0, so each sample at or over the level narrows them;
    // scanning every channel makes the span cover the earliest and latest loud sample on either
    // side.
    int first = render.getNumSamples(), last = 0;
    for (int ch = 0; ch < render.getNumChannels(); ++ch)
        for (int i = 0; i < render.getNumSamples(); ++i)
            if (std::abs (render.getSample (ch, i)) >= level)
            {
                first = std::min (first, i);
                last = std::max (last, i);
            }
    // Keeps 32 frames before the onset, clamped at the buffer start: an onset at frame 40 gives
    // first 8, one at frame 10 gives 0.
    first = std::max (0, first - 32);
    // The capture runs through the last loud sample inclusive and has at least one frame.
    juce::AudioBuffer<float> capture (render.getNumChannels(), std::max (1, last + 1 - first));
    for (int ch = 0; ch < render.getNumChannels(); ++ch)
        capture.copyFrom (ch, 0, render, ch, first, capture.getNumSamples());
    return capture;
}

// Takes v by value so sorting leaves the caller's data alone; an even count gives the upper middle
// value, e.g. {1, 2, 3, 4} gives 3, and an empty one gives 0.
float median (std::vector<float> v)
{
    if (v.empty())
        return 0.0f;
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

// One General MIDI program and the inclusive key range its test notes are drawn from.
struct PitchedInstrument
{
    const char* name;
    int program, lowKey, highKey;
};

// Each over the range it is played in.
const PitchedInstrument pitchedInstruments[] = {
    { "piano", 0, 33, 96 },
    { "vibraphone", 11, 53, 89 },
    { "marimba", 12, 48, 96 },
    { "nylon guitar", 24, 40, 81 },
    { "steel guitar", 25, 40, 81 },
    { "acoustic bass", 32, 28, 55 },
    { "finger bass", 33, 28, 60 },
};
} // namespace

// Each instrument plays 40 notes at a random key, velocity, hold and lead-in; each note is cut as
// a capture, and a note counts only if estimatePitch reports it pitched on the rendered key; cents
// are gathered from those notes alone.
TEST (SortAccuracy, NotesOfRealInstrumentsComeOutOnTheirKey)
{
    constexpr int notesPerInstrument = 40;
    // A fixed seed gives the same notes on every run, so the printed figures can be compared
    // between runs.
    std::mt19937 random (20240611);
    int total = 0, onKey = 0;
    std::vector<float> allCents;
    for (const auto& instrument : pitchedInstruments)
    {
        FluidSynth synth (instrument.program);
        ASSERT_TRUE (synth.isLoaded()) << instrument.name;
        int hits = 0;
        std::vector<float> centsErrors, signedCents;
        for (int n = 0; n < notesPerInstrument; ++n)
        {
            const int key = std::uniform_int_distribution<int> (instrument.lowKey, instrument.highKey) (random);
            const int velocity = std::uniform_int_distribution<int> (30, 127) (random);
            // A hold of 0.2 to 2 s, e.g. 0.5 s is 24000 frames; the note then rings 0.6 s after
            // its release.
            const int held = (int) (std::uniform_real_distribution<double> (0.2, 2.0) (random) * rate);
            // 0 to 63 frames of silence before the note-on; cutAsCapture keeps at most 32 of them,
            // so captures start with differing amounts of silence.
            const int lead = std::uniform_int_distribution<int> (0, 63) (random);
            const auto capture = cutAsCapture (synth.renderNote (key, velocity, lead, held, (int) (0.6 * rate)));
            const auto pitch = ventora::estimatePitch (capture, rate);
            // A wrong octave or a neighbouring key is a miss just like an unpitched verdict, and
            // each miss is printed with its key, velocity, hold and what was found.
            if (pitch.pitched && pitch.key == key)
            {
                ++hits;
                // Absolute cents measure precision; the signed ones show a steady bias, e.g. a
                // median of +4 would mean notes read sharp.
                centsErrors.push_back (std::abs (pitch.cents));
                signedCents.push_back (pitch.cents);
            }
            else
            {
                std::cout << "  " << instrument.name << " key " << key << " vel " << velocity << " held " << held / rate
                          << " s: " << (pitch.pitched ? "key " + std::to_string (pitch.key) : std::string ("unpitched"))
                          << " cents " << pitch.cents << " conf " << pitch.confidence << "\n";
            }
        }
        // Misses count in the total too, so the share is hits over every note rendered.
        total += notesPerInstrument;
        onKey += hits;
        allCents.insert (allCents.end(), centsErrors.begin(), centsErrors.end());
        std::cout << std::fixed << std::setprecision (1) << instrument.name << ": " << hits << "/" << notesPerInstrument
                  << " on key, median |cents| " << median (centsErrors) << ", median cents " << median (signedCents) << "\n";
    }
    // Seven instruments of 40 notes make 280, so the 0.99 bar allows at most two misses: 278/280
    // is about 0.993, 277/280 about 0.989.
    const double share = (double) onKey / total;
    std::cout << "all: " << onKey << "/" << total << " on key (" << 100.0 * share << " %), median |cents| " << median (allCents) << "\n";
    // RecordProperty writes the figures into gtest's XML report beside the printed lines.
    RecordProperty ("onKeyPercent", std::to_string (100.0 * share));
    RecordProperty ("medianAbsCents", std::to_string (median (allCents)));
    EXPECT_GE (share, 0.99);
    EXPECT_LE (median (allCents), 3.0f);
}

// Counts how many General MIDI drum hits and synthetic noise bursts estimatePitch calls unpitched;
// at least 90 % of them must be.
TEST (SortAccuracy, DrumsAndNoiseMostlyHaveNoPitch)
{
    // The unpitched hits of General MIDI's standard kit (channel 10): snares, claps, hi-hats,
    // cymbals, tambourine, cabasa, maracas, shaker-like guiro, rim shot.
    const int drumKeys[] = { 37, 38, 39, 40, 42, 44, 46, 49, 51, 52, 54, 55, 57, 59, 69, 70, 73, 74, 82 };
    // Channel index 9 is General MIDI's percussion channel, so each key plays a different drum
    // instead of a pitched note.
    FluidSynth drums (0, 9);
    ASSERT_TRUE (drums.isLoaded());
    std::mt19937 random (7);
    int sounds = 0, unpitched = 0;
    const auto count = [&] (const juce::AudioBuffer<float>& capture, const juce::String& what)
    {
        const auto pitch = ventora::estimatePitch (capture, rate);
        ++sounds;
        if (! pitch.pitched)
            ++unpitched;
        else
            std::cout << "  pitched: " << what << " key " << pitch.key << " conf " << pitch.confidence << "\n";
    };
    // 19 keys at 3 velocities make 57 drum sounds, each held 0.3 s and rung 1 s with no lead-in.
    for (const int key : drumKeys)
        for (const int velocity : { 40, 80, 127 })
            count (cutAsCapture (drums.renderNote (key, velocity, 0, (int) (0.3 * rate), (int) (1.0 * rate))),
                   "drum " + juce::String (key) + " vel " + juce::String (velocity));

    // 20 noise bursts of 0.05 to 1.5 s bring the total to 77, so the 0.9 bar needs 70 unpitched
    // and allows at most 7 pitched.
    for (int n = 0; n < 20; ++n)
    {
        const int length = (int) (std::uniform_real_distribution<double> (0.05, 1.5) (random) * rate);
        // A decay of k per second spread over the samples, so the amplitude is exp(-k t); with k =
        // 30 it is exp(-3), about 0.05, after 0.1 s.
        const float decayPerSample = (float) std::uniform_real_distribution<double> (0.0, 30.0) (random) / (float) rate;
        juce::AudioBuffer<float> burst (2, length);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        for (int i = 0; i < length; ++i)
            for (int ch = 0; ch < 2; ++ch)
                burst.setSample (ch, i, 0.5f * std::exp (-decayPerSample * (float) i) * noise (random));
        count (burst, "noise burst " + juce::String (n));
    }
    const double share = (double) unpitched / sounds;
    std::cout << "unpitched: " << unpitched << "/" << sounds << " (" << 100.0 * share << " %)\n";
    RecordProperty ("unpitchedPercent", std::to_string (100.0 * share));
    EXPECT_GE (share, 0.9);
}


namespace
{
// One loaded layer of a kit instrument: the index of its instrument, its audio after the random
// gain and noise, and the file's own sample rate.
struct KitHit
{
    // Position of the instrument's name in the `found` list that loadKitHits fills; it is the
    // hit's true group.
    int instrument;
    juce::AudioBuffer<float> audio;
    double sampleRate;
    float recordedPeak = 0.0f; // before the random gain: how hard the layer was played
};

struct DrumKit
{
    const char* folder;
    // Compared exactly with each instrument's <name> text in drumkit.xml; a name not found there
    // adds nothing.
    std::vector<const char*> instruments; // names as in drumkit.xml
    // The lowest mean purity the mixed order must reach on this kit; both drum-by-drum orders are
    // held to 0.95 instead.
    double minPurityMixed; // with the count given and the drums mixed: what the measures reach on it
};

// Every layer (velocity) of the chosen instruments, each at a random gain of -20..0 dB over a
// noise floor at -80 dBFS, like hits captured at different strengths.
std::vector<KitHit> loadKitHits (const DrumKit& kit, std::mt19937& random, std::vector<juce::String>& found)
{
    // A missing drumkit.xml, a parse failure or a missing instrumentList returns the empty list.
    const juce::File folder = juce::File ("/usr/share/hydrogen/data/drumkits").getChildFile (kit.folder);
    std::vector<KitHit> hits;
    const auto xml = juce::XmlDocument::parse (folder.getChildFile ("drumkit.xml"));
    if (xml == nullptr)
        return hits;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // The gain is drawn once per layer, the noise once per sample.
    std::uniform_real_distribution<float> gainDb (-20.0f, 0.0f), noise (-1.0f, 1.0f);
    const auto* list = xml->getChildByName ("instrumentList");
    if (list == nullptr)
        return hits;
    // Looping over the wanted names outside keeps `found` and the instrument indices in the kit's
    // listed order, not the order of the XML.
    for (const char* wanted : kit.instruments)
        for (const auto* instrument : list->getChildIterator())
        {
            if (instrument->getChildElementAllSubText ("name", {}) != wanted)
                continue;
            // Taken before push_back, so it is this name's position in `found`; an instrument
            // whose files all fail to read still takes an index but gives no hits.
            const int index = (int) found.size();
            found.push_back (wanted);
            std::vector<const juce::XmlElement*> layers;
            // Gathers layer elements that sit directly under the instrument as well as those one
            // level down inside any of its children.
            for (const auto* child : instrument->getChildIterator()) // kits of either layout: layers in components, or not
            {
                if (child->hasTagName ("layer"))
                    layers.push_back (child);
                for (const auto* layer : child->getChildWithTagNameIterator ("layer"))
                    layers.push_back (layer);
            }
            for (const auto* layer : layers)
            {
                std::unique_ptr<juce::AudioFormatReader> reader (
                    formats.createReaderFor (folder.getChildFile (layer->getChildElementAllSubText ("filename", {}))));
                // A layer whose file is missing or not in a format the basic formats read is
                // skipped.
                if (reader == nullptr)
                    continue;
                KitHit hit { index, juce::AudioBuffer<float> ((int) reader->numChannels, (int) reader->lengthInSamples), reader->sampleRate };
                // Reads the whole file into the buffer; the two flags pass through the reader's
                // left and right channels.
                reader->read (&hit.audio, 0, hit.audio.getNumSamples(), 0, true, true);
                // The peak is taken before the random gain, so it ranks layers by how hard they
                // were played, which the soft-to-loud order sorts by.
                hit.recordedPeak = hit.audio.getMagnitude (0, hit.audio.getNumSamples());
                // -20 to 0 dB is a gain between 0.1 and 1.
                hit.audio.applyGain (juce::Decibels::decibelsToGain (gainDb (random)));
                for (int ch = 0; ch < hit.audio.getNumChannels(); ++ch)
                    for (int i = 0; i < hit.audio.getNumSamples(); ++i)
                        hit.audio.getWritePointer (ch)[i] += 1.0e-4f * noise (random);
                hits.push_back (std::move (hit));
            }
            // Only the first instrument of each wanted name is used; a later one of the same name
            // is not read.
            break;
        }
    return hits;
}

// The share of sounds whose group's most common instrument is their own.
double purity (const std::vector<int>& truth, const std::vector<int>& groups)
{
    // counts[group][instrument]: how many sounds of each instrument each group received.
    std::map<int, std::map<int, int>> counts;
    for (size_t i = 0; i < truth.size(); ++i)
        ++counts[groups[i]][truth[i]];
    int agreeing = 0;
    for (const auto& [group, perInstrument] : counts)
    {
        int most = 0;
        for (const auto& [instrument, count] : perInstrument)
            most = std::max (most, count);
        // Each group is credited with its largest instrument count: groups {A, A, B} and {B} give
        // 2 + 1 = 3 of 4, purity 0.75; one group per sound always gives 1.
        agreeing += most;
    }
    // An empty input counts as fully pure.
    return truth.empty() ? 1.0 : (double) agreeing / (double) truth.size();
}

// n choose 2, the number of unordered pairs among n items; 0 for n of 0 or 1.
double pairs (double n)
{
    return n * (n - 1.0) / 2.0;
}

// Hubert and Arabie's adjusted Rand index: 1 for the same partition, about 0 for chance.
double adjustedRandIndex (const std::vector<int>& truth, const std::vector<int>& groups)
{
    // cells is the table of true instrument against group, rows and columns its two margins.
    std::map<std::pair<int, int>, int> cells;
    std::map<int, int> rows, columns;
    for (size_t i = 0; i < truth.size(); ++i)
    {
        ++cells[{ truth[i], groups[i] }];
        ++rows[truth[i]];
        ++columns[groups[i]];
    }
    double index = 0.0, rowPairs = 0.0, columnPairs = 0.0;
    for (const auto& [cell, count] : cells)
        index += pairs (count);
    for (const auto& [row, count] : rows)
        rowPairs += pairs (count);
    for (const auto& [column, count] : columns)
        columnPairs += pairs (count);
    // The index expected by chance from the margins alone.
    const double expected = rowPairs * columnPairs / pairs ((double) truth.size());
    const double maximum = 0.5 * (rowPairs + columnPairs);
    // When the margins leave no room above chance, e.g. every sound one instrument in one group, 1
    // is returned; for truth {0, 0, 1, 1} and groups {0, 0, 1, 1}, index 2, both margins 2,
    // expected 2 × 2 / 6 ≈ 0.667, maximum 2, so (2 − 0.667) / (2 − 0.667) = 1.
    return maximum - expected < 1.0e-9 ? 1.0 : (index - expected) / (maximum - expected);
}

// Each kit's folder, the instrument names its drumkit.xml uses and its bar for the mixed order; a
// kit that is not installed loads no hits and the test skips it.
const DrumKit drumKits[] = {
    { "GMRockKit", { "Kick", "Stick", "Snare", "Snare Rimshot", "Floor Tom", "Tom 1", "Hat Closed", "Hat Open", "Crash", "Ride" }, 0.88 },
    { "Millo_MultiLayered2", { "Kick", "Stick", "Snare Jazz", "Snare Rock", "Tom Low", "Tom Hi", "Closed HH", "Open HH", "Ride Jazz", "Crash" }, 0.87 },
    { "Millo_MultiLayered3", { "Kick", "Stick", "Snare Rock", "Tom Low", "Tom Hi", "Closed HH", "Open HH", "Ride Jazz", "Crash", "Cowbell" }, 0.9 },
    { "BJA_Pacific", { "BassDrum", "Snare", "Snare Dry", "Hi Hat Closed", "Hi Hat Opened", "Tom", "Floor Tom", "Crash Left", "Ride", "Ride Bell" }, 0.95 },
    { "ForzeeStereo", { "Kick (Tama Superstar 22\")", "Tom Low (Tama Superstar 16\")", "Tom High (Tama Superstar 12\")",
                        "Snare (Pearl Free Floating Maple 14x3.5)", "Snare Rimshot (Pearl Free Floating Maple 14x3.5)",
                        "Rim Click (Pearl Free Floating Maple 14x3.5)", "Hi-Hat Closed (Paiste Alpha Metal edge 14\")",
                        "Hi-Hat Open (Paiste Alpha Metal edge 14\")", "Crash (Paiste Rude Thin 18\")", "Ride (Custom, Zagrebin 22\")" }, 0.87 },
    { "The Black Pearl 1.0", { "Pearl Kick", "Pearl Side Stick", "Pearl Snare", "Pearl Snare Rimshot", "Pearl Tom Floor", "Pearl Tom 2",
                               "Pearl Tom 1", "Sabian Hat Closed", "Sabian Hat Open", "Paiste Ride", "Sabian Crash", "Paiste Bell" }, 0.9 },
    { "Gimme A Hand 1.0", { "Cajon Thump", "Cajon Slap", "Maraca", "Hand Clap", "Finger Snaps", "Bongo Hi", "Bongo Lo", "Tambourine",
                            "Cowbell", "Clave" }, 0.95 },
};


// Hits in the order a drummer might play them: every drum mixed at random, or drum by drum
// (the drums in random order) with the strengths in random order or from soft to loud.
enum class Playing { mixed, drumByDrum, drumByDrumSoftToLoud };

// Returns indices into hits, always shuffled first; for the drum orders a stable sort then groups
// hits by a random rank per instrument, keeping the shuffle within a drum or ordering it by
// recordedPeak.
std::vector<size_t> playingOrder (const std::vector<KitHit>& hits, Playing playing, std::mt19937& random)
{
    std::vector<size_t> order (hits.size());
    std::iota (order.begin(), order.end(), size_t { 0 });
    std::shuffle (order.begin(), order.end(), random);
    if (playing == Playing::mixed)
        return order;
    // Sized by the hit count, which the test requires to be at least the instrument count, so
    // every instrument index has a rank.
    std::vector<int> drumRank (hits.size());
    std::iota (drumRank.begin(), drumRank.end(), 0);
    std::shuffle (drumRank.begin(), drumRank.end(), random);
    std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) {
        const int drumA = drumRank[(size_t) hits[a].instrument], drumB = drumRank[(size_t) hits[b].instrument];
        // Hits of different drums order by rank; within one drum, drumByDrum answers false both
        // ways, so stable_sort keeps their shuffled order.
        if (drumA != drumB || playing == Playing::drumByDrum)
            return drumA < drumB;
        return hits[a].recordedPeak < hits[b].recordedPeak;
    });
    return order;
}
} // namespace

// For every installed kit with at least four instruments found, each hit is described once, then
// grouped in three playing orders both with the true count and with a count groupSounds picks;
// purity and the picked count are checked.
TEST (SortAccuracy, HitsOfRecordedKitsGroupByInstrument)
{
    // Separate generators: `random` sets gains and noise, `orderRandom` the orders, so the number
    // of orders drawn does not change the loaded audio.
    std::mt19937 random (99), orderRandom (7);
    int kitsRun = 0;
    for (const auto& kit : drumKits)
    {
        std::vector<juce::String> instruments;
        const auto hits = loadKitHits (kit, random, instruments);
        if (instruments.size() < 4 || hits.size() < instruments.size())
            continue;
        ++kitsRun;
        // Timbres are computed once per hit and reused in every order.
        std::vector<ventora::TimbreFeatures> described;
        for (const auto& hit : hits)
            described.push_back (ventora::describeTimbre (hit.audio, hit.sampleRate));
        // Mixed, the order does not matter; drum by drum, it does, so several orders are averaged.
        for (const auto playing : { Playing::mixed, Playing::drumByDrum, Playing::drumByDrumSoftToLoud })
        {
            const char* orderName = playing == Playing::mixed ? "mixed" : playing == Playing::drumByDrum ? "drum by drum" : "drum by drum, soft to loud";
            const int orders = playing == Playing::mixed ? 1 : 5;
            double sumOfPurities = 0.0;
            for (int o = 0; o < orders; ++o)
            {
                std::vector<ventora::TimbreFeatures> features;
                std::vector<int> truth;
                for (const size_t i : playingOrder (hits, playing, orderRandom))
                {
                    features.push_back (described[i]);
                    truth.push_back (hits[i].instrument);
                }
                // A count of 0 leaves the count to groupSounds; the test takes labels to start at
                // 0, so the highest label plus one is the number of groups.
                const auto given = ventora::groupSounds (features, (int) instruments.size());
                const auto found = ventora::groupSounds (features, 0);
                const int foundCount = 1 + *std::max_element (found.begin(), found.end());
                sumOfPurities += purity (truth, given);
                std::cout << std::setprecision (3) << kit.folder << ", " << orderName << ": " << hits.size() << " hits of "
                          << instruments.size() << " instruments; given count: purity " << purity (truth, given) << ", ARI "
                          << adjustedRandIndex (truth, given) << "; auto: " << foundCount << " groups, purity "
                          << purity (truth, found) << ", ARI " << adjustedRandIndex (truth, found) << "\n";
                // The picked count must lie between half and one and a half times the true count:
                // ten instruments allow 5 to 15 groups.
                EXPECT_GE (foundCount * 2, (int) instruments.size()) << kit.folder << ", " << orderName;
                EXPECT_LE (foundCount * 2, (int) instruments.size() * 3) << kit.folder << ", " << orderName;
            }
            // Only the purity with the given count is averaged and checked; ARI and the figures
            // for the picked count are printed only.
            const double meanPurity = sumOfPurities / orders;
            // The property name joins kit and order with spaces made underscores, e.g.
            // GMRockKit,_mixed_purity.
            RecordProperty (juce::String (kit.folder + juce::String (", ") + orderName).replaceCharacter (' ', '_').toStdString() + "_purity",
                            std::to_string (meanPurity));
            // The aim is 0.95 everywhere. Mixed, soft and hard hits of one drum can differ more than
            // two of its neighbours (a snare and its rim shot) do, so each kit holds its line there.
            EXPECT_GE (meanPurity, playing == Playing::mixed ? kit.minPurityMixed : 0.95) << kit.folder << ", " << orderName;
        }
    }
    // Fewer than two kits run means the drum kits are not installed at the folder loadKitHits
    // reads.
    EXPECT_GE (kitsRun, 2) << "hydrogen-drumkits missing";
}

