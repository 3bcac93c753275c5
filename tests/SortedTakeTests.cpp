// A live take sorted by pitch or by sound: captures on their keys, each key dealt by loudness,
// kept by the journal and the plug-in state, saved as a multi-key instrument.
#include "TestSupport.h"
#include "take/CaptureJournal.h"

#include <cmath>
#include <random>

namespace
{
constexpr double rate = 48000.0;
constexpr int hitLength = 24000, hitSpacing = 60000;

// A decaying harmonic tone (a plucked or struck note) at `key`, or a decaying noise burst (a
// shaker, a snare) when key < 0.
void addHit (Audio& audio, int start, int key, float amplitude, unsigned seed = 1, double cents = 0.0)
{
    std::minstd_rand noise (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    const double hz = 440.0 * std::pow (2.0, (key - 69 + cents / 100.0) / 12.0);
    for (int i = 0; i < hitLength; ++i)
    {
        const double t = i / rate;
        const double envelope = std::exp (-t * (key < 0 ? 18.0 : 4.0)) * std::min (1.0, i / 48.0);
        double x = 0.0;
        if (key < 0)
            x = uniform (noise);
        else
            for (int h = 1; h <= 4; ++h)
                x += std::sin (2.0 * juce::MathConstants<double>::pi * hz * h * t) / h;
        for (auto& channel : audio)
            channel[(size_t) (start + i)] = (float) (amplitude * envelope * x * (key < 0 ? 1.0 : 0.55));
    }
}

struct Hit { int key; float amplitude; double cents = 0.0; };

Audio takeOf (const std::vector<Hit>& hits)
{
    auto audio = makeSilence (2, (int) hits.size() * hitSpacing + hitSpacing);
    for (size_t i = 0; i < hits.size(); ++i)
        addHit (audio, 4000 + (int) i * hitSpacing, hits[i].key, hits[i].amplitude, (unsigned) i + 1, hits[i].cents);
    return audio;
}

void play (Processor& p, const std::vector<Hit>& hits)
{
    p.setListening (true);
    feed (p, takeOf (hits));
    p.waitForPendingCaptures();
}

std::vector<float> peaksOf (const ventora::KeyGrid& grid)
{
    std::vector<float> peaks;
    for (const auto& c : grid.cells)
        peaks.push_back (c.isEmpty() ? -1.0f : c.peak);
    return peaks;
}

// Key 72 is played 20 cents sharp.
const std::vector<Hit> notes { { 60, 0.2f }, { 67, 0.5f }, { 60, 0.8f }, { 72, 0.3f, 20.0 }, { 67, 0.9f }, { 60, 0.4f }, { -1, 0.6f } };
} // namespace

TEST (SortedTake, PitchPutsEachNoteOnItsKeyDealtByLoudnessAndUnpitchedApart)
{
    auto p = makePrepared (rate);
    p->setMatrixDimensions (3, 1);
    ASSERT_TRUE (p->setSortChoice ({ ventora::SortBy::pitch, 0 }).isEmpty());
    play (*p, notes);

    const auto& take = p->getKeyedTake();
    EXPECT_EQ (take.keys(), (std::vector<int> { ventora::unpitchedKey, 60, 67, 72 }));
    EXPECT_EQ (take.countAt (ventora::unpitchedKey), 1);
    EXPECT_EQ (take.nameOfKey (ventora::unpitchedKey), "Unpitched");
    EXPECT_EQ (p->getNumCaptures(), 0) << "the live store is left alone";

    // Key 60's three notes, quietest first; its cells hold nothing of the other keys.
    const auto peaks = peaksOf (take.gridOf (60));
    ASSERT_EQ (peaks.size(), 3u);
    ASSERT_GT (peaks[0], 0.0f);
    EXPECT_NEAR (peaks[1] / peaks[0], 2.0f, 0.1f); // played at 0.2, 0.4 and 0.8
    EXPECT_NEAR (peaks[2] / peaks[0], 4.0f, 0.2f);
    for (const auto& c : take.captures())
    {
        if (c.note.key >= 0)
        {
            EXPECT_NEAR (c.traits.pitch.cents, c.note.key == 72 ? 20.0f : 0.0f, 3.0f) << "key " << c.note.key;
        }
    }

    TempFolder folder;
    const auto result = p->exportSamples (folder.root, "kalimba");
    EXPECT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
    EXPECT_EQ (result.cellsWritten, 7);
    for (const auto* name : { "kalimba_k060_v01_rr01.wav", "kalimba_k060_v03_rr01.wav", "kalimba_k067_v02_rr01.wav",
                              "kalimba_k072_v01_rr01.wav", "kalimba_unpitched_001.wav", "kalimba.sfz", "kalimba.dspreset",
                              "kalimba.sf2" })
        EXPECT_TRUE (folder.root.getChildFile (name).existsAsFile()) << name;
    EXPECT_FALSE (folder.root.getChildFile ("kalimba.h2drumkit").exists());
    // Every file on its key and layer, and the sharp note tuned down.
    const auto sfz = folder.root.getChildFile ("kalimba.sfz").loadFileAsString();
    const auto dspreset = folder.root.getChildFile ("kalimba.dspreset").loadFileAsString();
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0) << "the unpitched capture is saved too";
    EXPECT_FALSE (sfz.contains ("unpitched")) << "but played by no key";
    for (const auto& name : result.written)
        if (name.endsWith (".wav") && ! name.contains ("unpitched"))
        {
            EXPECT_TRUE (sfz.contains ("sample=" + name)) << name;
            EXPECT_TRUE (dspreset.contains ("path=\"" + name + "\"")) << name;
        }
    EXPECT_TRUE (sfz.contains ("lokey=70\nhikey=127\npitch_keycenter=72\nlovel=1\nhivel=127"));
    EXPECT_FALSE (sfz.contains ("pitch_keytrack=0"));
    const auto tune = sfz.fromFirstOccurrenceOf ("pitch_keycenter=72", false, false).fromFirstOccurrenceOf ("tune=", false, false);
    EXPECT_NEAR (tune.getIntValue(), -20, 3) << sfz;
    EXPECT_TRUE (dspreset.contains ("tuning=\"-0.")) << dspreset;
}

TEST (SortedTake, SoundGroupsTakeKeysFrom36ByFirstArrivalAndMoveOnRequest)
{
    auto p = makePrepared (rate);
    p->setMatrixDimensions (2, 2);
    ASSERT_TRUE (p->setSortChoice ({ ventora::SortBy::sound, 2 }).isEmpty());
    play (*p, { { -1, 0.9f }, { 45, 0.3f }, { -1, 0.2f }, { 45, 0.8f }, { -1, 0.5f }, { 45, 0.6f } });

    const auto& take = p->getKeyedTake();
    ASSERT_EQ (take.keys(), (std::vector<int> { 36, 37 }));
    EXPECT_EQ (take.nameOfKey (36), "Sound 1 (C2)");
    EXPECT_EQ (take.nameOfKey (37), "Sound 2 (C#2)");
    EXPECT_EQ (take.countAt (36), 3);
    // Loud and soft hits of one sound land together, dealt quietest first.
    const auto noise = peaksOf (take.gridOf (36));
    EXPECT_NEAR (noise[0], 0.2f, 0.1f);
    EXPECT_GT (noise[1], noise[0]);

    EXPECT_TRUE (p->moveSortedGroup (37, 40));
    EXPECT_EQ (take.keys(), (std::vector<int> { 36, 40 }));
    EXPECT_TRUE (p->moveSortedGroup (36, 40)) << "onto another group: the two swap";
    EXPECT_EQ (take.nameOfKey (40), "Sound 1 (E2)");
    EXPECT_EQ (take.nameOfKey (36), "Sound 2 (C2)");
    EXPECT_FALSE (p->moveSortedGroup (50, 41)) << "no group there";

    TempFolder folder;
    const auto result = p->exportSamples (folder.root, "kit");
    EXPECT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
    EXPECT_TRUE (result.written.contains ("kit.h2drumkit"));
    const auto sfz = folder.root.getChildFile ("kit.sfz").loadFileAsString();
    EXPECT_TRUE (sfz.contains ("lokey=40\nhikey=40\npitch_keycenter=40")) << sfz;
    EXPECT_TRUE (sfz.contains ("pitch_keytrack=0"));
}

TEST (SortedTake, TheJournalStreamsTheTakeAndARestoreKeepsTheSortKeysAndGroups)
{
    TempFolder root;
    auto a = makePrepared (rate);
    a->enableJournal (root.root, "test");
    a->setMatrixDimensions (3, 2);
    ASSERT_TRUE (a->setSortChoice ({ ventora::SortBy::sound, 2 }).isEmpty());
    play (*a, { { 50, 0.4f }, { -1, 0.7f }, { 50, 0.9f }, { -1, 0.3f }, { 50, 0.2f } });
    ASSERT_TRUE (a->moveSortedGroup (36, 48));
    a->flushJournal();

    // On disk, not in memory.
    for (const auto& c : a->getKeyedTake().captures())
    {
        EXPECT_EQ (c.audio, nullptr);
        EXPECT_TRUE (c.file.existsAsFile());
    }

    auto b = makePrepared (rate);
    EXPECT_TRUE (b->restoreSession (root.root.getChildFile (a->getSessionId()), false).isEmpty());
    EXPECT_TRUE (b->isLiveTakeSorted());
    EXPECT_TRUE (b->getSortChoice() == (ventora::SortChoice { ventora::SortBy::sound, 2 }));
    const auto& before = a->getKeyedTake();
    const auto& after = b->getKeyedTake();
    ASSERT_EQ (after.keys(), before.keys());
    for (const int key : before.keys())
    {
        EXPECT_EQ (after.nameOfKey (key), before.nameOfKey (key));
        EXPECT_EQ (peaksOf (after.gridOf (key)), peaksOf (before.gridOf (key))) << key;
    }
    EXPECT_EQ (before.nameOfKey (48), "Sound 1 (C3)");

    // An older version's journal held fewer timbre measures: its hits are heard again from their
    // files and group as they did.
    const auto session = root.root.getChildFile (a->getSessionId());
    const auto index = session.getChildFile ("index.log");
    juce::String older;
    for (const auto& line : juce::StringArray::fromLines (index.loadFileAsString()))
    {
        if (line.isEmpty())
            continue;
        auto event = line.upToLastOccurrenceOf (" *", false, false);
        if (event.startsWith ("HIT "))
        {
            auto words = juce::StringArray::fromTokens (event, " ", {});
            auto timbre = juce::StringArray::fromTokens (words[12], ",", {});
            timbre.removeRange (ventora::firstTimbreFeatureCount, timbre.size());
            words.set (12, timbre.joinIntoString (","));
            event = words.joinIntoString (" ");
        }
        older << ventora::journalLine (event);
    }
    ASSERT_TRUE (index.replaceWithText (older, false, false, "\n"));
    auto c = makePrepared (rate);
    const auto problems = c->restoreSession (session, false);
    EXPECT_TRUE (problems.isEmpty()) << problems.joinIntoString ("; ");
    ASSERT_EQ (c->getKeyedTake().keys(), before.keys());
    for (const int key : before.keys())
        EXPECT_EQ (peaksOf (c->getKeyedTake().gridOf (key)), peaksOf (before.gridOf (key))) << key;
    const auto& heard = c->getKeyedTake().captures();
    ASSERT_EQ (heard.size(), before.captures().size());
    for (size_t i = 0; i < heard.size(); ++i)
        for (int f = 0; f < ventora::timbreFeatureCount; ++f)
            EXPECT_NEAR (heard[i].traits.timbre[(size_t) f], before.captures()[i].traits.timbre[(size_t) f], 0.05f) << i << " " << f;
}

TEST (SortedTake, ThePluginStateKeepsTheChoiceAndOlderStatesReadAsLoudness)
{
    auto a = makePrepared (rate);
    ASSERT_TRUE (a->setSortChoice ({ ventora::SortBy::sound, 5 }).isEmpty());
    juce::MemoryBlock state;
    a->getStateInformation (state);

    auto b = makePrepared (rate);
    b->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_TRUE (b->getSortChoice() == (ventora::SortChoice { ventora::SortBy::sound, 5 }));

    ASSERT_TRUE (a->setSortChoice ({}).isEmpty());
    a->getStateInformation (state);
    EXPECT_FALSE (state.toString().contains ("sort")) << "a loudness take writes what older versions wrote";
    b->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_FALSE (b->isLiveTakeSorted());
}

TEST (SortedTake, ARunWaitsForLoudnessAndSortingWaitsForAnUnsavedRun)
{
    auto p = makePrepared (rate);
    ASSERT_TRUE (p->setSortChoice ({ ventora::SortBy::pitch, 0 }).isEmpty());
    EXPECT_TRUE (p->startNoteRun ({}).contains ("sort by loudness"));
    EXPECT_TRUE (p->setSortChoice ({}).isEmpty());
    EXPECT_FALSE (p->isInstrumentMode());
}

TEST (SortedTake, JournalLinesThatDoNotFitAreDamage)
{
    const juce::String header = "VENTORA-JOURNAL 1 test";
    juce::StringArray features;
    for (int i = 0; i < ventora::timbreFeatureCount; ++i)
        features.add ("3f800000");
    const auto timbre = features.joinIntoString (",");
    const juce::String capture = "take-000001.wav 0 3f000000 3e800000 40e7700000000000 2 4800 ";
    const auto parse = [&] (const juce::StringArray& events)
    {
        auto text = ventora::journalLine (header);
        for (const auto& e : events)
            text << ventora::journalLine (e);
        const auto utf8 = text.toStdString();
        return ventora::parseJournalIndex (utf8.data(), utf8.size());
    };

    const auto good = parse ({ "SORT pitch", "HIT " + capture + "1 60 00000000 3f000000 " + timbre, "MOVE 0 40" });
    ASSERT_EQ (good.damagedLines, 0);
    ASSERT_EQ (good.model.notes.size(), 1u);
    EXPECT_EQ (good.model.notes[0].key, 60);
    EXPECT_TRUE (good.model.run.sorted);

    struct Case { const char* why; juce::StringArray events; };
    const Case cases[] = {
        { "a hit before any sort", { "HIT " + capture + "1 60 00000000 3f000000 " + timbre } },
        { "cents beyond half a semitone", { "SORT pitch", "HIT " + capture + "1 60 42c80000 3f000000 " + timbre } },
        { "a short timbre", { "SORT pitch", "HIT " + capture + "1 60 00000000 3f000000 3f800000" } },
        { "a sort that is loudness", { "SORT loudness" } },
        { "a move past key 127", { "SORT sound", "MOVE 0 128" } },
        { "a run's note in a sorted take", { "SORT pitch", "NOTE " + capture + "60 127 0 0" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parse (c.events).damagedLines, 1) << c.why;
}
