// A note run driven offline: processBlock in a loop, its MIDI answered a block and a latency
// later by a synthetic instrument whose audio comes back as the input.
#include "export/InstrumentPresets.h"
#include "SyntheticInstrument.h"
#include "TestSupport.h"

namespace
{
using ventora::RunSettings;
using State = ventora::NoteRunEngine::NoteState;

constexpr double rate = 48000.0;
constexpr int preRoll = 240;     // 5 ms
constexpr int fadeLength = 960;  // 20 ms
constexpr float tailDepth = 3.1623e-4f; // -70 dB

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
    float noisePeak = 0.0f; // the room: white noise under the instrument, peaking here
    juce::Random noise { 7 };

    explicit Driver (Processor& processor) : p (processor) { instrument.sampleRate = rate; }

    void block (bool bypassed = false)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        instrument.render (lastOut, buffer, blockSize);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int t = 0; t < blockSize; ++t)
                buffer.addSample (ch, t, noisePeak * (2.0f * noise.nextFloat() - 1.0f));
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
    // START listens to the room for 0.5 s, then the first note leaves on the 20th ms near its floor.
    EXPECT_EQ (ons[0].frame, (juce::int64) (0.5 * rate) + 960 - 1);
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
        {
            EXPECT_GE (ons[i + 1].frame - off->frame, (juce::int64) (0.35 * rate));
        }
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
                EXPECT_EQ (cell.note.velocity, settings.velocities[(size_t) layer]);
                EXPECT_NEAR (cell.peak, settings.velocities[(size_t) layer] / 254.0f, 0.002f);
                const int sounding = firstFrameAbove (*cell.audio, 1.0e-6f);
                EXPECT_GE (sounding, preRoll - 12);
                EXPECT_LE (sounding, preRoll);
                // The release is kept down to 70 dB under the note's peak, then fades to zero.
                const auto& a = *cell.audio;
                const int fadeStart = a.getNumSamples() - fadeLength;
                EXPECT_LE (a.getMagnitude (fadeStart, fadeLength), cell.peak * tailDepth);
                EXPECT_GT (a.getMagnitude (fadeStart - 96, 96), cell.peak * tailDepth * 0.9f);
                EXPECT_EQ (a.getSample (0, a.getNumSamples() - 1), 0.0f);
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
                             + (first.audio->getNumSamples() - fadeLength - onsetInCapture);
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
    const int onsetInCapture = firstFrameAbove (*cell.audio, 1.0e-6f);
    EXPECT_EQ (cell.audio->getNumSamples() - onsetInCapture, (int) (0.8 * rate));
    EXPECT_EQ (cell.audio->getSample (0, cell.audio->getNumSamples() - 1), 0.0f); // cut, and faded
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

//==============================================================================
TEST (RoomLevels, FollowTheMeasuredFloor)
{
    struct Case { const char* name; float peak; float floor; bool tooLoud; };
    const Case cases[] = {
        { "digital silence counts as -96 dBFS", 0.0f, 1.5849e-5f, false },
        { "a quiet studio", 3.1623e-4f, 3.1623e-4f, false },  // -70 dBFS
        { "the loudest room a run plays in", 0.01f, 0.01f, false }, // -40 dBFS
        { "too loud", 0.0112f, 0.0112f, true },                // -39 dBFS
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ventora::RoomFloor room { c.peak, c.peak / 4.0f, true };
        const auto levels = ventora::runLevelsFor (room);
        EXPECT_FLOAT_EQ (levels.floor, c.floor);
        EXPECT_FLOAT_EQ (levels.onset, 2.0f * c.floor);       // +6 dB
        EXPECT_FLOAT_EQ (levels.nearFloor, 1.4125f * c.floor); // +3 dB
        // A tail ends near the floor, or 70 dB under its own peak when that is higher.
        EXPECT_FLOAT_EQ (levels.endLevel (0.001f), levels.nearFloor);
        EXPECT_FLOAT_EQ (levels.endLevel (1.0f), std::max (levels.nearFloor, 3.1623e-4f));
        EXPECT_EQ (ventora::roomProblem (room).isNotEmpty(), c.tooLoud) << ventora::roomProblem (room);
    }
    EXPECT_EQ (ventora::formatRoom ({ 3.1623e-4f, 1.0e-4f, true }), juce::String::fromUTF8 ("Room: \u2212" "70 dBFS"));
    EXPECT_EQ (ventora::formatRoom ({ 0.0f, 0.0f, true }), juce::String::fromUTF8 ("Room: under \u2212" "96 dBFS"));
    EXPECT_TRUE (ventora::roomProblem ({ 0.0112f, 0.005f, true }).contains ("39 dBFS"));
}

TEST (RoomLevels, ASampleBeginsWhereItRoseOutOfTheFloorAndKeepsItsTail)
{
    // Recordings from the note-on, at 1 kHz for short numbers: a floor of 0.001 (near it:
    // 0.0014), pre-roll 5, 20 frames near the floor mark the rise, a fade of 10.
    const auto levels = ventora::runLevelsFor ({ 0.001f, 0.0005f, true });
    struct Case
    {
        const char* name;
        std::function<float (int)> signal; // frame -> sample
        int written, onset, lastLoud;
        bool endedQuiet;
        int start, end;
    };
    const Case cases[] = {
        { "a swell from frame 100 is kept from there", [] (int i) { return i < 100 ? 0.0005f : 0.0015f + 0.0001f * (float) (i - 100); },
          400, 105, 300, true, 95, 311 },
        { "sound from the note-on: the note-on", [] (int i) { return 0.002f + 0.0f * (float) i; }, 400, 0, 300, true, 0, 311 },
        { "zero crossings of a low note do not stop the walk back",
          [] (int i) { return i < 100 ? 0.0f : 0.01f * (float) std::sin (0.2 * (i - 100)); }, 400, 150, 390, true, 96, 400 },
        { "a short quiet stretch within the swell is walked past",
          [] (int i) { return i < 50 ? 0.0f : (i >= 120 && i < 130) ? 0.0f : 0.003f; }, 400, 200, 300, true, 45, 311 },
        { "cut at note plus tail: the recording's end", [] (int i) { return i < 10 ? 0.0f : 0.5f; }, 400, 10, 399, false, 5, 400 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> recording (2, 500);
        recording.clear();
        for (int i = 0; i < c.written; ++i)
            recording.setSample (1, i, c.signal (i)); // the level is the louder channel's
        const auto b = ventora::noteBounds (recording, c.written, c.onset, c.lastLoud, c.endedQuiet, levels, 5, 20, 10);
        EXPECT_EQ (b.start, c.start);
        EXPECT_EQ (b.end, c.end);
        EXPECT_EQ (b.fade, 10);
    }
}

TEST (NoteRun, HearsSoftNotesAndSlowAttacksOverTheRoomsNoise)
{
    // Soft notes at -42 dBFS, under the live onset level, swelling in over 100 ms, in a room
    // whose noise peaks at -70 dBFS.
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    d.noisePeak = 3.1623e-4f;
    d.instrument.attackSeconds = 0.1;
    auto s = smallRun();
    s.velocities = { 2, 100 };
    s.roundRobins = 1;
    ASSERT_EQ (p->startNoteRun (s), "");
    d.run();

    const auto room = p->getKeyedTake().getRoom();
    ASSERT_TRUE (room.measured);
    EXPECT_NEAR (20.0 * std::log10 (room.peak), -70.0, 0.5);
    EXPECT_NEAR (20.0 * std::log10 (room.rms), -70.0 - 4.8, 0.5); // uniform noise
    EXPECT_EQ (p->getNoteRunProgress().silent, 0);
    EXPECT_EQ (p->getKeyedTake().size(), 6);
    const auto margin = ventora::runLevelsFor (room);
    for (int key : { 60, 62, 64 })
        for (int layer = 0; layer < 2; ++layer)
        {
            SCOPED_TRACE (key * 10 + layer);
            const auto cell = p->getKeyedTake().gridOf (key).cells[(size_t) layer];
            ASSERT_NE (cell.audio, nullptr);
            const auto& a = *cell.audio;
            EXPECT_EQ (cell.note.velocity, s.velocities[(size_t) layer]);
            // It begins at the floor and holds the whole swell: its peak, reached 100 ms later.
            EXPECT_LE (a.getMagnitude (0, preRoll), margin.onset);
            const int swell = firstFrameAbove (a, 0.9f * s.velocities[(size_t) layer] / 254.0f) - firstFrameAbove (a, margin.onset);
            EXPECT_GT (swell, (int) (0.07 * rate));
            EXPECT_NEAR (cell.peak, s.velocities[(size_t) layer] / 254.0f + d.noisePeak, d.noisePeak);
            // Its tail reaches the floor before the fade.
            EXPECT_LE (a.getMagnitude (a.getNumSamples() - fadeLength, fadeLength), margin.endLevel (cell.peak));
        }
}

TEST (NoteRun, ARoomTooLoudPlaysNothingAndKeepsTheLastTake)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    ASSERT_EQ (p->startNoteRun (smallRun()), "");
    d.run();
    ASSERT_EQ (p->getKeyedTake().size(), 12);
    const auto ons = d.noteOns().size();

    d.noisePeak = 0.0125f; // -38 dBFS
    ASSERT_EQ (p->startNoteRun (smallRun()), "");
    d.run (5.0);
    EXPECT_FALSE (p->isNoteRunActive());
    EXPECT_EQ (d.noteOns().size(), ons);
    const auto progress = p->getNoteRunProgress();
    EXPECT_EQ (progress.roomCheck, ventora::NoteRunEngine::RoomCheck::tooLoud);
    EXPECT_TRUE (ventora::roomProblem (progress.room).contains ("too loud"));
    EXPECT_EQ (p->getKeyedTake().size(), 12);
    EXPECT_LT (p->getKeyedTake().getRoom().peak, 1.0e-6f);
}

TEST (NoteRun, NotesThatClipAreNamedByKeyAndVelocity)
{
    auto p = makePrepared (rate, 2);
    Driver d (*p);
    d.instrument.gain = 2.2f; // velocity 100 reaches 0.87, 127 goes over full scale
    auto s = smallRun();
    s.velocities = { 100, 127 };
    ASSERT_EQ (p->startNoteRun (s), "");
    d.run();
    EXPECT_EQ (p->getKeyedTake().size(), 12);
    EXPECT_EQ (p->getNoteRunProgress().clipped, 6);
    for (const auto& note : p->getClippedRunNotes())
        EXPECT_EQ (note.velocity, 127) << note.key;
}

TEST (KeyedTake, LayersFollowTheVelocitySentWhateverWasSilent)
{
    // Velocities 40, 80 and 127. Key 50 lost its soft note, key 60 its middle one, key 70 none;
    // on key 70 the velocity-80 note came out louder than the 127 one.
    ventora::KeyedTake take;
    RunSettings s;
    s.lowKey = 50;
    s.highKey = 70;
    s.step = 10;
    s.velocities = { 40, 80, 127 };
    take.startRun (s);
    struct Played { int key, layer; float level; };
    const Played played[] = { { 50, 1, 0.3f }, { 50, 2, 0.6f }, { 60, 0, 0.1f }, { 60, 2, 0.6f },
                              { 70, 0, 0.1f }, { 70, 1, 0.7f }, { 70, 2, 0.6f } };
    int index = 0;
    for (const auto& n : played)
    {
        ventora::RunCapture c;
        c.noteIndex = index++;
        c.note = { n.key, s.velocities[(size_t) n.layer], n.layer, 0 };
        c.audio.setSize (1, 100);
        c.audio.clear();
        c.audio.setSample (0, 10, n.level);
        c.peak = n.level;
        c.sampleRate = rate;
        take.add (std::move (c));
    }

    struct Expected { int key; std::vector<int> velocities; std::vector<std::pair<int, int>> ranges; bool warns; };
    const Expected expected[] = {
        { 50, { -1, 80, 127 }, { { 1, 80 }, { 81, 127 } }, false },
        { 60, { 40, -1, 127 }, { { 1, 40 }, { 41, 127 } }, false },
        { 70, { 40, 80, 127 }, { { 1, 40 }, { 41, 80 }, { 81, 127 } }, true },
    };
    std::vector<ventora::WrittenSample> written;
    for (const auto& cell : take.exportCells())
        written.push_back ({ "k" + juce::String (cell.key) + "v" + juce::String (cell.velocityIndex), cell.velocityIndex, 0, 1.0, cell.key });
    const auto groups = ventora::instrumentGroups (written, take.velocitiesSent());
    size_t g = 0;
    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.key);
        const auto grid = take.gridOf (e.key);
        for (size_t layer = 0; layer < 3; ++layer)
            EXPECT_EQ (grid.cells[layer].isEmpty() ? -1 : grid.cells[layer].note.velocity, e.velocities[layer]) << layer;
        EXPECT_EQ (grid.orderDiffersFromSent, e.warns);
        for (const auto& [lo, hi] : e.ranges)
        {
            ASSERT_LT (g, groups.size());
            EXPECT_EQ (groups[g].zone.key, e.key);
            EXPECT_EQ (groups[g].velocities.loVel, lo);
            EXPECT_EQ (groups[g].velocities.hiVel, hi);
            ++g;
        }
    }
    EXPECT_EQ (g, groups.size());
}
