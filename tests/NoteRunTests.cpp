// A note run driven offline: processBlock in a loop, its MIDI answered a block and a latency
// later by a synthetic instrument whose audio comes back as the input.
#include "SyntheticInstrument.h"
#include "TestSupport.h"

namespace
{
using ventora::RunSettings;
using State = ventora::NoteRunEngine::NoteState;

constexpr double rate = 48000.0;
constexpr int preRoll = 240; // 5 ms

struct Event
{
    juce::int64 frame;
    juce::MidiMessage message;
};

struct Driver
{
    Processor& p;
    SyntheticInstrument instrument;
    std::vector<Event> events;
    juce::int64 frame = 0;
    int blockSize = 256;
    juce::MidiBuffer lastOut;

    explicit Driver (Processor& processor) : p (processor) { instrument.sampleRate = rate; }

    void block (bool bypassed = false)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        instrument.render (lastOut, buffer, blockSize);
        juce::MidiBuffer midi;
        if (bypassed)
            p.processBlockBypassed (buffer, midi);
        else
            p.processBlock (buffer, midi);
        for (const auto meta : midi)
            events.push_back ({ frame + meta.samplePosition, meta.getMessage() });
        lastOut = midi;
        frame += blockSize;
    }

    // Until the run ends, or `seconds` have passed.
    void run (double seconds = 600.0)
    {
        const auto end = frame + (juce::int64) (seconds * rate);
        while (p.isNoteRunActive() && frame < end)
            block();
        p.waitForPendingCaptures();
    }

    std::vector<Event> noteOns() const
    {
        std::vector<Event> ons;
        for (const auto& e : events)
            if (e.message.isNoteOn())
                ons.push_back (e);
        return ons;
    }
};

RunSettings smallRun()
{
    RunSettings s;
    s.lowKey = 60;
    s.highKey = 64;
    s.step = 2;
    s.velocities = { 40, 100 };
    s.roundRobins = 2;
    s.noteSeconds = 0.3;
    s.tailSeconds = 0.5;
    s.gapSeconds = 0.1;
    return s;
}

int firstFrameAbove (const juce::AudioBuffer<float>& audio, float level)
{
    for (int i = 0; i < audio.getNumSamples(); ++i)
        if (std::abs (audio.getSample (0, i)) >= level)
            return i;
    return -1;
}
} // namespace

TEST (NoteRunSchedule, KeysStepsVelocitiesAndRoundRobins)
{
    struct Case { const char* name; int low, high, step; std::vector<int> velocities; int rr; std::vector<int> keys; };
    const Case cases[] = {
        { "defaults", 24, 84, 3, { 32, 64, 96, 127 }, 1, {} },
        { "the highest key is played even off the step", 60, 70, 4, { 100 }, 1, { 60, 64, 68, 70 } },
        { "one key", 60, 60, 12, { 64, 127 }, 3, { 60 } },
        { "every key of the range", 0, 3, 1, { 1 }, 2, { 0, 1, 2, 3 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RunSettings s;
        s.lowKey = c.low;
        s.highKey = c.high;
        s.step = c.step;
        s.velocities = c.velocities;
        s.roundRobins = c.rr;
        auto keys = c.keys;
        if (keys.empty())
            for (int k = 24; k <= 84; k += 3)
                keys.push_back (k);
        const auto notes = ventora::runSchedule (s);
        ASSERT_EQ (notes.size(), keys.size() * c.velocities.size() * (size_t) c.rr);
        size_t i = 0;
        for (int key : keys)
            for (size_t v = 0; v < c.velocities.size(); ++v)
                for (int rr = 0; rr < c.rr; ++rr, ++i)
                {
                    EXPECT_EQ (notes[i].key, key);
                    EXPECT_EQ (notes[i].velocity, c.velocities[v]);
                    EXPECT_EQ (notes[i].layer, (int) v);
                    EXPECT_EQ (notes[i].roundRobin, rr);
                }
    }
    EXPECT_EQ (RunSettings().velocities, (std::vector<int> { 32, 64, 96, 127 }));
    EXPECT_EQ (ventora::runSchedule (RunSettings()).size(), 21u * 4u); // C1..C6 every 3 semitones
    EXPECT_EQ (ventora::spreadVelocities (4), (std::vector<int> { 32, 64, 95, 127 }));
    EXPECT_EQ (ventora::spreadVelocities (1), (std::vector<int> { 127 }));
}

TEST (NoteRunSchedule, SettingsARunCannotPlay)
{
    struct Case { const char* mentions; std::function<void (RunSettings&)> change; };
    const Case cases[] = {
        { "keys", [] (RunSettings& s) { s.lowKey = 70; s.highKey = 60; } },
        { "keys", [] (RunSettings& s) { s.highKey = 128; } },
        { "step", [] (RunSettings& s) { s.step = 0; } },
        { "velocities", [] (RunSettings& s) { s.velocities.clear(); } },
        { "Velocities must rise", [] (RunSettings& s) { s.velocities = { 64, 32 }; } },
        { "Velocities must rise", [] (RunSettings& s) { s.velocities = { 0, 32 }; } },
        { "Round robins", [] (RunSettings& s) { s.roundRobins = 6; } },
        { "Note length", [] (RunSettings& s) { s.noteSeconds = 0.0; } },
        { "within 30 s", [] (RunSettings& s) { s.noteSeconds = 20.0; s.tailSeconds = 10.5; } },
    };
    for (const auto& c : cases)
    {
        RunSettings s;
        c.change (s);
        const auto why = ventora::runSettingsProblem (s);
        EXPECT_TRUE (why.contains (c.mentions)) << c.mentions << ": " << why;
        EXPECT_TRUE (ventora::runSchedule (s).empty());
    }
    EXPECT_EQ (ventora::runSettingsProblem (RunSettings()), "");
}

TEST (NoteRun, PlaysTheScheduleAndRecordsEachNoteFromItsOnset)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    const auto settings = smallRun();
    ASSERT_EQ (p->startNoteRun (settings), "");
    d.run();
    ASSERT_FALSE (p->isNoteRunActive());

    // Note-ons in schedule order; each note-off exactly the note length later; the next note
    // only after the last one fell silent for the silence rule (which counts towards the gap).
    const auto schedule = ventora::runSchedule (settings);
    const auto ons = d.noteOns();
    ASSERT_EQ (ons.size(), schedule.size());
    const int noteLength = (int) (0.3 * rate);
    for (size_t i = 0; i < ons.size(); ++i)
    {
        EXPECT_EQ (ons[i].message.getNoteNumber(), schedule[i].key);
        EXPECT_EQ (ons[i].message.getVelocity(), schedule[i].velocity);
        EXPECT_EQ (ons[i].message.getChannel(), 1);
        const auto off = std::find_if (d.events.begin(), d.events.end(), [&] (const Event& e)
                                       { return e.message.isNoteOff() && e.frame > ons[i].frame; });
        ASSERT_NE (off, d.events.end());
        EXPECT_EQ (off->message.getNoteNumber(), schedule[i].key);
        EXPECT_EQ (off->frame - ons[i].frame, noteLength);
        if (i + 1 < ons.size())
            EXPECT_GE (ons[i + 1].frame - off->frame, (juce::int64) (0.35 * rate));
    }

    // Every capture starts the pre-roll before its onset, however late the instrument answered.
    const auto& take = p->getKeyedTake();
    EXPECT_EQ (take.size(), (int) schedule.size());
    EXPECT_EQ (take.keys(), (std::vector<int> { 60, 62, 64 }));
    for (int key : take.keys())
    {
        const auto grid = take.gridOf (key);
        ASSERT_EQ (grid.layers, 2);
        ASSERT_EQ (grid.roundRobins, 2);
        EXPECT_FALSE (grid.orderDiffersFromSent);
        for (int layer = 0; layer < 2; ++layer)
            for (int rr = 0; rr < 2; ++rr)
            {
                const auto& cell = grid.cells[(size_t) (layer + rr * 2)];
                ASSERT_NE (cell.audio, nullptr);
                EXPECT_EQ (cell.note.key, key);
                EXPECT_EQ (cell.note.velocity, settings.velocities[(size_t) layer]); // dealt by loudness
                EXPECT_NEAR (cell.peak, settings.velocities[(size_t) layer] / 254.0f, 0.002f);
                const int sounding = firstFrameAbove (*cell.audio, 1.0e-6f);
                EXPECT_GE (sounding, preRoll - 12);
                EXPECT_LE (sounding, preRoll);
                // It ends the detector's tail after the release fell below the silence level.
                const auto& a = *cell.audio;
                const float last = std::abs (a.getSample (0, a.getNumSamples() - 1 - (int) (0.08 * rate) + 1));
                EXPECT_LT (last, 0.0032f);
                EXPECT_GT (a.getNumSamples(), noteLength);
                EXPECT_LT (a.getNumSamples(), noteLength + (int) (0.3 * rate));
            }
    }

    // SAVE writes the instrument, sorted by key, layer and round robin.
    TempFolder temp;
    const auto result = p->exportSamples (temp.root, "Synth");
    EXPECT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
    EXPECT_EQ (result.written[0], "Synth_k060_v01_rr01.wav");
    EXPECT_EQ (result.written[11], "Synth_k064_v02_rr02.wav");
    EXPECT_TRUE (result.written.contains ("Synth.sfz"));
    EXPECT_TRUE (temp.root.getChildFile ("Synth.sfz").loadFileAsString().contains ("lovel=41\nhivel=127\n"));
}

TEST (NoteRun, TheInstrumentModeLastsUntilListeningAgainAndCountsWhatIsUnsaved)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    ASSERT_EQ (p->startNoteRun (smallRun()), "");
    p->setListening (true); // no live capture during a run
    EXPECT_FALSE (p->isListening());
    d.run();
    EXPECT_TRUE (p->isInstrumentMode());
    EXPECT_EQ (p->getUnsavedCaptureCount(), 12);
    EXPECT_TRUE (p->exportFileNames ("x")[0].startsWith ("x_k060_"));
    TempFolder temp;
    ASSERT_TRUE (p->exportSamples (temp.root, "x").everythingWritten());
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0);

    // LISTEN goes back to live hits: SAVE writes the live grid with its own names again.
    p->setListening (true);
    EXPECT_FALSE (p->isInstrumentMode());
    feed (*p, clickTrain (2, { 0.5f }));
    EXPECT_EQ (p->exportFileNames ("x")[0], "x_v01_rr01.wav");
}

TEST (NoteRun, ADeviceRestartDuringARunLetsTheNoteGo)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    ASSERT_EQ (p->startNoteRun (smallRun()), "");
    while (d.noteOns().empty())
        d.block();
    p->prepareToPlay (rate, 512);
    const auto before = d.events.size();
    d.block();
    ASSERT_GE (d.events.size(), before + 2);
    EXPECT_TRUE (d.events[before].message.isNoteOff());
    EXPECT_TRUE (d.events[before + 1].message.isAllNotesOff());
    EXPECT_FALSE (p->isNoteRunActive());
}

TEST (NoteRun, TheGapIsSilenceAfterTheCaptureEnds)
{
    // A gap longer than the silence rule's wait: the next note-on comes the gap after the last
    // audible frame of the note before, give or take the block and the instrument's latency.
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    auto s = smallRun();
    s.highKey = 62;
    s.velocities = { 100 };
    s.roundRobins = 1;
    s.gapSeconds = 1.0;
    ASSERT_EQ (p->startNoteRun (s), "");
    d.run();
    const auto ons = d.noteOns();
    ASSERT_EQ (ons.size(), 2u);
    const auto first = p->getKeyedTake().gridOf (60).cells[0];
    ASSERT_NE (first.audio, nullptr);
    const int onsetInCapture = firstFrameAbove (*first.audio, 0.02f);
    // Last audible frame, counted from the note-on: latency (a block and 300 frames) + onset.
    const auto lastAudible = ons[0].frame + d.blockSize + d.instrument.latency
                             + (first.audio->getNumSamples() - (int) (0.08 * rate) - onsetInCapture);
    EXPECT_NEAR ((double) (ons[1].frame - lastAudible), 1.0 * rate, 0.005 * rate);
}

TEST (NoteRun, ASilentNoteIsReportedAndTheRunGoesOn)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    d.instrument.mute = { 62 };
    ASSERT_EQ (p->startNoteRun (smallRun()), "");
    d.run();
    EXPECT_EQ (p->getKeyedTake().keys(), (std::vector<int> { 60, 64 }));
    EXPECT_EQ (p->getKeyedTake().size(), 8);
    const auto progress = p->getNoteRunProgress();
    EXPECT_EQ (progress.done, 12);
    EXPECT_EQ (progress.silent, 4);
    for (const auto& [note, state] : p->getNoteRunStates())
        EXPECT_EQ (state, note.key == 62 ? State::silent : State::captured) << note.key;
}

TEST (NoteRun, ANoteHeldPastItsTailEndsAtNoteLengthPlusTail)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    d.instrument.sustainForever = true;
    auto s = smallRun();
    s.highKey = 60;
    s.velocities = { 100 };
    s.roundRobins = 1;
    d.instrument.mute.clear();
    ASSERT_EQ (p->startNoteRun (s), "");
    d.run (5.0);
    ASSERT_EQ (p->getKeyedTake().size(), 1);
    const auto cell = p->getKeyedTake().gridOf (60).cells[0];
    const int onsetInCapture = firstFrameAbove (*cell.audio, 0.02f);
    EXPECT_EQ (cell.audio->getNumSamples() - onsetInCapture, (int) (0.8 * rate));
}

TEST (NoteRun, CancelAndBypassLetTheNoteGoAndKeepWhatWasCaptured)
{
    for (const bool bypass : { false, true })
    {
        SCOPED_TRACE (bypass ? "bypass" : "cancel");
        auto p = makePrepared (rate, 2);
        Driver d (*p);
        ASSERT_EQ (p->startNoteRun (smallRun()), "");
        // Into the second note, while its key is down.
        while (d.noteOns().size() < 2)
            d.block();
        d.block();
        const auto before = d.events.size();
        if (! bypass)
            p->cancelNoteRun();
        d.block (bypass);
        ASSERT_GE (d.events.size(), before + 2);
        EXPECT_TRUE (d.events[before].message.isNoteOff());
        EXPECT_EQ (d.events[before].message.getNoteNumber(), 60);
        EXPECT_TRUE (d.events[before + 1].message.isAllNotesOff());
        EXPECT_FALSE (p->isNoteRunActive());

        // Nothing more is played; the first note stays.
        for (int i = 0; i < 200; ++i)
            d.block();
        EXPECT_EQ (d.noteOns().size(), 2u);
        p->waitForPendingCaptures();
        EXPECT_EQ (p->getKeyedTake().size(), 1);
        const auto states = p->getNoteRunStates();
        EXPECT_EQ (states[0].second, State::captured);
        EXPECT_EQ (states[1].second, State::cancelled);
    }
}

TEST (NoteRun, WithoutAMidiOutputTheModeSaysWhy)
{
    auto p = makePrepared (rate, 2);
    p->setMidiOutputProblem ("No MIDI output: choose one in SETTINGS");
    EXPECT_EQ (p->startNoteRun (smallRun()), "No MIDI output: choose one in SETTINGS");
    EXPECT_FALSE (p->isNoteRunActive());
    p->setMidiOutputProblem ({});
    EXPECT_EQ (p->startNoteRun (smallRun()), "");
    EXPECT_TRUE (p->isNoteRunActive());
    p->cancelNoteRun();
}
