#include "SyntheticInstrument.h"
#include "TestSupport.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>

namespace
{
using namespace ventora;

// Hits with a decaying tone, each of its own loudness, so the deal orders them by loudness.
Audio tonedHits (int channels, const std::vector<float>& amplitudes)
{
    Audio audio = makeSilence (channels, clickSpacing * (int) amplitudes.size());
    for (size_t i = 0; i < amplitudes.size(); ++i)
        for (int k = 0; k < 900; ++k)
            for (int ch = 0; ch < channels; ++ch)
                audio[(size_t) ch][i * clickSpacing + clickOffset + (size_t) k] =
                    amplitudes[i] * (ch == 0 ? 1.0f : -0.7f) * std::sin ((float) k * 0.21f) * (float) (900 - k) / 900.0f;
    return audio;
}

std::unique_ptr<Processor> journaled (const juce::File& root, const juce::String& owner = "plugin")
{
    auto p = makePrepared (48000.0);
    p->enableJournal (root, owner);
    return p;
}

void capture (Processor& p, const std::vector<float>& amplitudes)
{
    p.setListening (true);
    feed (p, tonedHits (2, amplitudes));
    p.flushJournal();
}

juce::MemoryBlock fileBytes (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return block;
}

bool sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

// Everything the grid shows and a save writes: the deal, each capture's numbers and audio.
void expectSameTake (const Processor& a, const Processor& b)
{
    EXPECT_EQ (a.getVelocityLayers(), b.getVelocityLayers());
    EXPECT_EQ (a.getRoundRobins(), b.getRoundRobins());
    EXPECT_EQ (a.getRetriggerMs(), b.getRetriggerMs());
    EXPECT_EQ (a.getMatrixSnapshot(), b.getMatrixSnapshot());
    const auto left = storedCaptures (a), right = storedCaptures (b);
    ASSERT_EQ (left.size(), right.size());
    for (size_t i = 0; i < left.size(); ++i)
    {
        EXPECT_EQ (left[i].sequence, right[i].sequence);
        EXPECT_EQ (left[i].peak, right[i].peak);
        EXPECT_EQ (left[i].rms, right[i].rms);
        EXPECT_EQ (left[i].sampleRate, right[i].sampleRate);
        EXPECT_TRUE (sameAudio (left[i].audio, right[i].audio)) << "capture " << i;
    }
}

// Both processors save as "kit": the same names and the same bytes.
void expectSameSave (Processor& a, Processor& b)
{
    TempFolder out;
    juce::String message;
    ASSERT_TRUE (a.exportSamplesToFolder (out.root.getChildFile ("a"), "kit", message)) << message;
    ASSERT_TRUE (b.exportSamplesToFolder (out.root.getChildFile ("b"), "kit", message)) << message;
    const auto files = out.root.getChildFile ("a").findChildFiles (juce::File::findFiles, false);
    ASSERT_FALSE (files.isEmpty());
    EXPECT_EQ (files.size(), out.root.getChildFile ("b").findChildFiles (juce::File::findFiles, false).size());
    for (const auto& f : files)
        EXPECT_EQ (fileBytes (f), fileBytes (out.root.getChildFile ("b").getChildFile (f.getFileName()))) << f.getFileName();
}

juce::File onlySession (const juce::File& root)
{
    const auto sessions = root.findChildFiles (juce::File::findDirectories, false);
    EXPECT_EQ (sessions.size(), 1);
    return sessions.isEmpty() ? juce::File() : sessions[0];
}

juce::String indexText (std::initializer_list<const char*> events)
{
    juce::String text;
    for (const auto* e : events)
        text += journalLine (e);
    return text;
}

ParsedIndex parse (const std::string& text)
{
    return parseJournalIndex (text.data(), text.size());
}

const char* const sampleCapture = "CAPTURE take-000001.wav 0 3f000000 3e000000 40e7700000000000 2 4800";
const char* const sampleRun = "RUN 60 64 2 2 40,100";
const char* const sampleNote = "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 1 0";

// 3 keys x 2 velocities x 2 round robins of short notes.
ventora::RunSettings smallRun()
{
    ventora::RunSettings s;
    s.lowKey = 60;
    s.highKey = 64;
    s.step = 2;
    s.velocities = { 40, 100 };
    s.roundRobins = 2;
    s.noteSeconds = 0.2;
    s.tailSeconds = 0.4;
    s.gapSeconds = 0.05;
    return s;
}

// Plays a run offline until every capture is on disk (or kept in memory when it cannot be).
void playRun (Processor& p, const ventora::RunSettings& settings)
{
    ASSERT_EQ (p.startNoteRun (settings), "");
    playRunAnswered (p);
    ASSERT_FALSE (p.isNoteRunActive());
    p.flushJournal();
}

// Every cell of every key: where each capture sits, its numbers and its audio, bit for bit.
void expectSameKeyedTake (const Processor& a, const Processor& b)
{
    const auto& left = a.getKeyedTake();
    const auto& right = b.getKeyedTake();
    ASSERT_EQ (left.keys(), right.keys());
    EXPECT_EQ (left.velocitiesSent(), right.velocitiesSent());
    // The room the run was measured in comes along.
    EXPECT_TRUE (left.getRoom().measured);
    EXPECT_EQ (left.getRoom().measured, right.getRoom().measured);
    EXPECT_EQ (left.getRoom().peak, right.getRoom().peak);
    EXPECT_EQ (left.getRoom().rms, right.getRoom().rms);
    for (int key : left.keys())
    {
        const auto l = left.gridOf (key), r = right.gridOf (key);
        ASSERT_EQ (l.cells.size(), r.cells.size());
        for (size_t i = 0; i < l.cells.size(); ++i)
        {
            EXPECT_EQ (l.cells[i].note.velocity, r.cells[i].note.velocity) << key << " " << i;
            EXPECT_EQ (l.cells[i].note.layer, r.cells[i].note.layer);
            EXPECT_EQ (l.cells[i].note.roundRobin, r.cells[i].note.roundRobin);
            EXPECT_EQ (l.cells[i].noteIndex, r.cells[i].noteIndex);
            EXPECT_EQ (l.cells[i].peak, r.cells[i].peak);
            EXPECT_EQ (l.cells[i].rms, r.cells[i].rms);
            juce::String error;
            const auto la = KeyedTake::audioOf (l.cells[i], error), ra = KeyedTake::audioOf (r.cells[i], error);
            ASSERT_TRUE (la != nullptr && ra != nullptr) << error;
            EXPECT_TRUE (sameAudio (*la, *ra)) << "key " << key << " cell " << i;
        }
    }
}

int cellsInMemory (const Processor& p)
{
    int n = 0;
    for (const auto& c : p.getKeyedTake().captures())
        n += c.audio != nullptr ? 1 : 0;
    return n;
}
} // namespace

//==============================================================================
TEST (JournalIndex, ReplaysEventsAsTheStoreChanges)
{
    struct Case { std::initializer_list<const char*> events; size_t captures, cleared; int nextSequence; bool saved; };
    const Case cases[] = {
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture }, 1, 0, 1, false },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, "SAVE" }, 1, 0, 1, true },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, "CLEAR" }, 0, 1, 0, false },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, "CLEAR", "UNDO" }, 1, 0, 1, false },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, "CLEAR", "CLEAR", "UNDO" }, 0, 0, 0, false },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, "SAVE", "GRID 3 2" }, 1, 0, 1, false },
    };
    for (const auto& c : cases)
    {
        const auto parsed = parse (indexText (c.events).toStdString());
        EXPECT_EQ (parsed.damagedLines, 0);
        EXPECT_EQ (parsed.model.captures.size(), c.captures);
        EXPECT_EQ (parsed.model.cleared.size(), c.cleared);
        EXPECT_EQ (parsed.model.nextSequence, c.nextSequence);
        EXPECT_EQ (parsed.model.savedEverything, c.saved);
    }
}

TEST (JournalIndex, TornOrDamagedLinesEndTheReplayThere)
{
    // The checksum is the common CRC-32, so any tool can check a line.
    EXPECT_EQ (journalLine ("GRID 3 2"), "GRID 3 2 *ac58c8fb\n");

    const auto whole = indexText ({ "VENTORA-JOURNAL 1 plugin", "GRID 4 2", sampleCapture, "RETRIGGER 120" }).toStdString();
    ASSERT_EQ (parse (whole).goodLines, 4);
    EXPECT_EQ (parse (whole).model.columns, 4);
    EXPECT_EQ (parse (whole).model.retriggerMs, 120);

    // Cut anywhere: only whole lines count, in order, and the rest is reported.
    int previousGood = 0;
    for (size_t cut = 0; cut < whole.size(); ++cut)
    {
        const auto parsed = parse (whole.substr (0, cut));
        EXPECT_GE (parsed.goodLines, previousGood);
        EXPECT_LE (parsed.goodLength, cut);
        EXPECT_EQ (parsed.damagedLines > 0, cut != parsed.goodLength) << cut;
        previousGood = parsed.goodLines;
    }

    // One byte changed in the third line: the first two stand.
    auto flipped = whole;
    flipped[whole.find ("take-") + 6] ^= 1;
    const auto parsed = parse (flipped);
    EXPECT_EQ (parsed.goodLines, 2);
    EXPECT_EQ (parsed.damagedLines, 2);
    EXPECT_TRUE (parsed.model.captures.empty());

    // Lines that check out but make no sense, and an index without its header.
    for (const auto* bad : { "CAPTURE ../../etc/passwd 0 3f000000 3e000000 40e7700000000000 2 4800", "GRID x 2", "NOPE" })
        EXPECT_EQ (parse (indexText ({ "VENTORA-JOURNAL 1 plugin", bad }).toStdString()).goodLines, 1) << bad;
    EXPECT_EQ (parse (indexText ({ sampleCapture }).toStdString()).goodLines, 0);
}

TEST (JournalIndex, ARunsEventsReplayApartFromTheLiveTake)
{
    struct Case { std::initializer_list<const char*> events; size_t captures, notes, clearedNotes; int unsaved; };
    const Case cases[] = {
        { { "VENTORA-JOURNAL 1 plugin", sampleRun, sampleNote }, 0, 1, 0, 1 },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, sampleRun, sampleNote, "CLEAR" }, 0, 1, 0, 1 },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, sampleRun, sampleNote, "CLEAR RUN" }, 1, 0, 1, 1 },
        { { "VENTORA-JOURNAL 1 plugin", sampleRun, sampleNote, "CLEAR RUN", "UNDO RUN" }, 0, 1, 0, 1 },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, sampleRun, sampleNote, "SAVE RUN" }, 1, 1, 0, 1 },
        { { "VENTORA-JOURNAL 1 plugin", sampleCapture, "SAVE", sampleRun, sampleNote, "SAVE RUN" }, 1, 1, 0, 0 },
        { { "VENTORA-JOURNAL 1 plugin", sampleRun, sampleNote, "CLEAR RUN", sampleRun }, 0, 0, 0, 0 }, // a new run ends the last
    };
    for (const auto& c : cases)
    {
        const auto parsed = parse (indexText (c.events).toStdString());
        EXPECT_EQ (parsed.damagedLines, 0);
        EXPECT_EQ (parsed.model.captures.size(), c.captures);
        EXPECT_EQ (parsed.model.notes.size(), c.notes);
        EXPECT_EQ (parsed.model.clearedNotes.size(), c.clearedNotes);
        EXPECT_EQ (parsed.model.unsavedCaptures(), c.unsaved);
    }
    const auto note = parse (indexText ({ "VENTORA-JOURNAL 1 plugin", sampleRun, sampleNote }).toStdString()).model.notes.at (0);
    EXPECT_EQ (note.capture.fileName, "take-000002.wav");
    EXPECT_EQ (note.capture.sequence, 3);
    EXPECT_EQ (note.key, 62);
    EXPECT_EQ (note.layer, 1);
    EXPECT_EQ (noteEvent (note), sampleNote);
    EXPECT_FALSE (note.loop.isValid()); // notes journaled before loops existed have none

    // A sustained note's loop comes back with it.
    const auto loopedLine = juce::String (sampleNote) + " 1200 3600";
    const auto looped = parse (indexText ({ "VENTORA-JOURNAL 1 plugin", sampleRun, loopedLine.toRawUTF8() }).toStdString()).model.notes.at (0);
    EXPECT_EQ (looped.loop, (ventora::LoopPoints { 1200, 3600 }));
    EXPECT_EQ (noteEvent (looped), loopedLine);

    // The room a run was measured in comes back with it; a new run forgets it, and a journal
    // written before rooms were measured has none.
    const auto room = ventora::roomEvent (0.001f, 0.0002f);
    const auto measured = parse (indexText ({ "VENTORA-JOURNAL 1 plugin", sampleRun, room.toRawUTF8(), sampleNote }).toStdString()).model;
    EXPECT_TRUE (measured.run.roomMeasured);
    EXPECT_EQ (measured.run.roomPeak, 0.001f);
    EXPECT_EQ (measured.run.roomRms, 0.0002f);
    EXPECT_EQ (measured.notes.size(), 1u);
    EXPECT_FALSE (parse (indexText ({ "VENTORA-JOURNAL 1 plugin", sampleRun, room.toRawUTF8(), sampleRun }).toStdString()).model.run.roomMeasured);
    EXPECT_FALSE (parse (indexText ({ "VENTORA-JOURNAL 1 plugin", sampleRun, sampleNote }).toStdString()).model.run.roomMeasured);

    // Run lines that check out but make no sense stop the replay there, as other lines do.
    for (const auto* bad : { "RUN 64 60 2 2 40,100", "RUN 60 64 2 2 100,40", "RUN 60 64 2 6 40", "RUN 60 64 2 2 40,128",
                             "NOTE ../x.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 1 0",
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 40 1 0", // not layer 1's
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 66 100 1 0", // outside the run
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 2 0",
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 1 2", "CLEAR RUNS",
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 1 0 1200", // half a loop
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 1 0 3600 1200",
                             "NOTE take-000002.wav 3 3f000000 3e000000 40e7700000000000 2 4800 62 100 1 0 1200 4801", // past the end
                             "ROOM 3a83126f", "ROOM 7fc00000 00000000", "ROOM 3a83126f 3b83126f" /* RMS over peak */ })
        EXPECT_EQ (parse (indexText ({ "VENTORA-JOURNAL 1 plugin", sampleRun, bad }).toStdString()).goodLines, 2) << bad;
    // A note or a run's CLEAR before any run.
    for (const auto* bad : { sampleNote, "CLEAR RUN", "ROOM 3a83126f 3a03126f" })
        EXPECT_EQ (parse (indexText ({ "VENTORA-JOURNAL 1 plugin", bad }).toStdString()).goodLines, 1) << bad;
}

//==============================================================================
TEST (Journal, RestoresTheSameTakeAndTheSameSave)
{
    TempFolder root;
    auto a = journaled (root.root);
    a->setMatrixDimensions (3, 2);
    a->setRetriggerMs (140);
    capture (*a, { 0.3f, 0.9f, 0.5f, 0.7f, 0.2f });
    ASSERT_EQ (a->getNumCaptures(), 5);

    // The take files open in any audio program: plain float WAVs.
    const auto session = onlySession (root.root);
    const auto takes = session.findChildFiles (juce::File::findFiles, false, "take-*.wav");
    EXPECT_EQ (takes.size(), 5);
    EXPECT_EQ (session.findChildFiles (juce::File::findFiles, false, "*.part").size(), 0);

    auto b = makePrepared (44100.0);
    EXPECT_TRUE (b->restoreSession (session, false).isEmpty());
    expectSameTake (*a, *b);
    EXPECT_EQ (b->getUnsavedCaptureCount(), 5);
    expectSameSave (*a, *b);
}

TEST (Journal, ClearUndoAndLaterCapturesReplayAsInMemory)
{
    TempFolder root;
    auto a = journaled (root.root);
    capture (*a, { 0.4f, 0.6f });
    a->clearAllCaptures();
    ASSERT_TRUE (a->undoClear());
    capture (*a, { 0.5f });
    a->clearAllCaptures();
    capture (*a, { 0.8f, 0.3f });
    a->setMatrixDimensions (2, 1);
    a->flushJournal();

    const auto session = onlySession (root.root);
    // What CLEAR cannot give back any more is gone from the disk too.
    EXPECT_EQ (session.findChildFiles (juce::File::findFiles, false, "take-*.wav").size(), 2);

    auto b = makePrepared (48000.0);
    EXPECT_TRUE (b->restoreSession (session, false).isEmpty());
    expectSameTake (*a, *b);
    EXPECT_EQ (storedCaptures (*b)[1].sequence, 1);
}

// What CLEAR took comes back with UNDO after a restore: the app's session after a crash
// (adopted) and a project's state in a new instance (copied), and from that one's journal again.
TEST (Journal, AnUndoOfAClearMadeBeforeARestoreBringsTheTakeBack)
{
    for (const bool adopt : { true, false })
    {
        SCOPED_TRACE (adopt ? "adopted" : "copied");
        TempFolder root;
        const auto owner = adopt ? "standalone" : "plugin";
        juce::File session;
        {
            auto a = journaled (root.root, owner);
            a->setMatrixDimensions (3, 2);
            capture (*a, { 0.4f, 0.6f, 0.8f });
            a->clearAllCaptures();
            a->flushJournal();
            session = onlySession (root.root);
        } // gone without a save, as in a crash

        auto b = journaled (root.root, owner);
        EXPECT_TRUE (b->restoreSession (session, adopt).isEmpty());
        EXPECT_EQ (b->getNumCaptures(), 0);
        ASSERT_TRUE (b->canUndoClear());
        ASSERT_TRUE (b->undoClear());

        auto expected = makePrepared (48000.0);
        expected->setMatrixDimensions (3, 2);
        capture (*expected, { 0.4f, 0.6f, 0.8f });
        expectSameTake (*expected, *b);

        b->flushJournal();
        auto c = makePrepared (48000.0);
        EXPECT_TRUE (c->restoreSession (root.root.getChildFile (b->getSessionId()), false).isEmpty());
        expectSameTake (*expected, *c);
    }
}

TEST (Journal, DamagedFilesRestoreWhatIsIntactAndNameTheRest)
{
    TempFolder root;
    auto a = journaled (root.root);
    capture (*a, { 0.3f, 0.5f, 0.7f, 0.9f });
    const auto session = onlySession (root.root);
    session.getChildFile ("take-000002.wav").deleteFile();
    const auto third = session.getChildFile ("take-000003.wav");
    third.replaceWithData (fileBytes (third).getData(), (size_t) third.getSize() / 2);
    // A torn last line (a power cut during an append) is ignored.
    session.getChildFile ("index.log").appendText ("CLEAR *0000");

    auto b = makePrepared (48000.0);
    const auto problems = b->restoreSession (session, false);
    ASSERT_EQ (problems.size(), 3) << problems.joinIntoString ("; ");
    EXPECT_TRUE (problems.joinIntoString ("\n").contains ("take-000002.wav: missing"));
    EXPECT_TRUE (problems.joinIntoString ("\n").contains ("take-000003.wav"));
    ASSERT_EQ (b->getNumCaptures(), 2);
    const auto restored = storedCaptures (*b), original = storedCaptures (*a);
    EXPECT_TRUE (sameAudio (restored[0].audio, original[0].audio));
    EXPECT_TRUE (sameAudio (restored[1].audio, original[3].audio));
}

TEST (Journal, AdoptedSessionGoesOnAfterItsTornLine)
{
    TempFolder root;
    auto a = journaled (root.root, "standalone");
    capture (*a, { 0.3f, 0.6f });
    a->flushJournal();
    const auto session = onlySession (root.root);
    a.reset();
    session.getChildFile ("index.log").appendText ("CAPTURE take-0000");

    auto b = journaled (root.root, "standalone");
    const auto problems = b->restoreSession (session, true);
    EXPECT_EQ (problems.size(), 1) << problems.joinIntoString ("; "); // the torn line
    capture (*b, { 0.45f });
    EXPECT_EQ (b->getSessionId(), session.getFileName());

    auto c = makePrepared (48000.0);
    EXPECT_TRUE (c->restoreSession (session, false).isEmpty());
    expectSameTake (*b, *c);
}

TEST (Journal, AdoptingASessionWhoseIndexIsGoneStartsAFreshOne)
{
    TempFolder root;
    auto a = journaled (root.root, "standalone");
    capture (*a, { 0.3f });
    const auto session = onlySession (root.root);
    a.reset();
    session.getChildFile ("index.log").deleteFile();

    auto b = journaled (root.root, "standalone");
    EXPECT_EQ (b->restoreSession (session, true).size(), 1);
    capture (*b, { 0.6f });
    EXPECT_FALSE (session.exists());
    auto c = makePrepared (48000.0);
    EXPECT_TRUE (c->restoreSession (root.root.getChildFile (b->getSessionId()), false).isEmpty());
    expectSameTake (*b, *c);
}

TEST (Journal, SaveAndDiscardLeaveNothingToRestore)
{
    TempFolder root, out;
    auto saved = journaled (root.root, "standalone");
    capture (*saved, { 0.3f, 0.6f });
    juce::String message;
    ASSERT_TRUE (saved->exportSamplesToFolder (out.root, "kit", message));
    saved->flushJournal();

    auto discarded = journaled (root.root, "standalone");
    capture (*discarded, { 0.5f });
    discarded->discardJournal();

    auto unsaved = journaled (root.root, "standalone");
    capture (*unsaved, { 0.2f, 0.4f, 0.8f });
    const auto unsavedFolder = root.root.getChildFile (unsaved->getSessionId());

    // While a program writes to its session, nobody else offers or removes it.
    EXPECT_EQ (findRestorableSession (root.root, "standalone", {}).folder, juce::File());
    EXPECT_EQ (root.root.findChildFiles (juce::File::findDirectories, false).size(), 2);

    saved.reset();
    discarded.reset();
    unsaved.reset();
    const auto found = findRestorableSession (root.root, "standalone", {});
    EXPECT_EQ (found.folder, unsavedFolder);
    EXPECT_EQ (found.captures, 3);
    // The saved session went on the way; a plug-in's is never offered to the app.
    EXPECT_EQ (root.root.findChildFiles (juce::File::findDirectories, false).size(), 1);
    EXPECT_EQ (findRestorableSession (root.root, "plugin", {}).folder, juce::File());
}

TEST (Journal, SessionsUntouchedForThirtyDaysAreRemoved)
{
    TempFolder root;
    auto p = journaled (root.root);
    capture (*p, { 0.5f });
    const auto session = onlySession (root.root);
    p.reset();

    const auto old = juce::Time::getCurrentTime() - juce::RelativeTime::days (31);
    removeOldSessions (root.root);
    EXPECT_TRUE (session.isDirectory());

    // A project opened again counts as a use, though it only reads its session.
    session.getChildFile ("index.log").setLastModificationTime (old);
    auto reopened = makePrepared (48000.0);
    reopened->enableJournal (root.root);
    reopened->restoreSession (session, false);
    removeOldSessions (root.root);
    EXPECT_TRUE (session.isDirectory());

    session.getChildFile ("index.log").setLastModificationTime (old);
    removeOldSessions (root.root);
    EXPECT_FALSE (session.isDirectory());
}

TEST (Journal, UnwritableFolderLeavesCapturesInMemoryAndSaysSo)
{
    TempFolder root;
    // A file where the folder should go: no one, not even root, can write there.
    const auto blocker = root.root.getChildFile ("data");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    auto p = journaled (blocker.getChildFile ("sessions"));
    capture (*p, { 0.4f, 0.7f });
    EXPECT_EQ (p->getNumCaptures(), 2);
    EXPECT_FALSE (p->isTakeProtected());

    // A run's captures too: all of them stay in memory and save.
    playRun (*p, smallRun());
    EXPECT_EQ (cellsInMemory (*p), 12);
    TempFolder out;
    EXPECT_TRUE (p->exportSamples (out.root, "kit").everythingWritten());
}

TEST (Journal, ProcessorsWithoutOneWriteNothing)
{
    // Tools and plain processors (ventora-slice) never journal.
    auto p = makePrepared (48000.0);
    capture (*p, { 0.5f });
    EXPECT_TRUE (p->getSessionId().isEmpty());
    EXPECT_TRUE (p->isTakeProtected());
}

//==============================================================================
TEST (JournalRun, CapturesGoToDiskAndComeBackBitIdenticalThroughRestoreAndState)
{
    // The same run without a journal keeps everything in memory: the reference.
    auto reference = makePrepared (48000.0);
    playRun (*reference, smallRun());
    ASSERT_EQ (reference->getKeyedTake().size(), 12);

    TempFolder root;
    auto a = journaled (root.root);
    a->setMatrixDimensions (3, 2);
    playRun (*a, smallRun());
    ASSERT_EQ (a->getKeyedTake().size(), 12);
    // Once on disk the take keeps only what the grid shows.
    EXPECT_EQ (cellsInMemory (*a), 0);
    EXPECT_TRUE (a->isTakeProtected());
    const auto session = onlySession (root.root);
    EXPECT_EQ (session.findChildFiles (juce::File::findFiles, false, "take-*.wav").size(), 12);
    expectSameKeyedTake (*reference, *a);
    EXPECT_TRUE (a->startKeyPreview (62, 1, 1)); // audition reads the file back

    // The app's restore and a plug-in's state bring the same take back, in the instrument mode.
    auto restored = makePrepared (44100.0);
    EXPECT_TRUE (restored->restoreSession (session, false).isEmpty());
    EXPECT_TRUE (restored->isInstrumentMode());
    EXPECT_EQ (restored->getUnsavedCaptureCount(), 12);
    EXPECT_EQ (restored->getVelocityLayers(), 3); // the live grid's settings come back alongside
    expectSameKeyedTake (*reference, *restored);

    juce::MemoryBlock blob;
    a->getStateInformation (blob);
    auto fromState = journaled (root.root);
    fromState->setStateInformation (blob.getData(), (int) blob.getSize());
    expectSameKeyedTake (*reference, *fromState);

    // SAVE writes the same files whether the audio was in memory or on disk.
    expectSameSave (*reference, *restored);
    expectSameSave (*reference, *fromState);

    // A save of the whole take leaves nothing to restore.
    a.reset();
    EXPECT_EQ (findRestorableSession (root.root, "plugin", {}).captures, 12);
    auto saver = journaled (root.root);
    saver->restoreSession (session, true);
    TempFolder out;
    ASSERT_TRUE (saver->exportSamples (out.root, "kit").everythingWritten());
    saver.reset();
    EXPECT_EQ (findRestorableSession (root.root, "plugin", {}).folder, juce::File());
}

TEST (JournalRun, ARestoreDuringARunStopsItFirstAndKeepsTheRestoredTake)
{
    TempFolder root;
    auto original = journaled (root.root);
    playRun (*original, smallRun());
    const auto session = onlySession (root.root);

    // Another instance is half way through a run of other keys when its host restores a state.
    auto p = journaled (root.root);
    auto other = smallRun();
    other.lowKey = 70;
    other.highKey = 74;
    ASSERT_EQ (p->startNoteRun (other), "");
    SyntheticInstrument instrument;
    instrument.sampleRate = 48000.0;
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi, answer;
    bool keyDown = false;
    const auto play = [&]
    {
        instrument.render (answer, block, 256);
        midi.clear();
        p->processBlock (block, midi);
        for (const auto meta : midi)
            keyDown = meta.getMessage().isNoteOn() || (keyDown && ! meta.getMessage().isNoteOff());
        answer = midi;
        p->waitForPendingCaptures();
    };
    for (int i = 0; i < 20000 && (p->getKeyedTake().size() < 1 || ! keyDown); ++i)
        play();
    ASSERT_TRUE (p->isNoteRunActive());

    EXPECT_TRUE (p->restoreSession (session, false).isEmpty());
    play(); // the next block lets the note go
    bool noteOff = false, allNotesOff = false;
    for (const auto meta : midi)
    {
        noteOff = noteOff || meta.getMessage().isNoteOff();
        allNotesOff = allNotesOff || meta.getMessage().isAllNotesOff();
    }
    EXPECT_TRUE (noteOff && allNotesOff);
    EXPECT_FALSE (p->isNoteRunActive());
    for (int i = 0; i < 400; ++i)
        play();
    p->flushJournal();
    expectSameKeyedTake (*original, *p);
}

TEST (JournalRun, ClearUndoNewRunsAndCopiesReplayAsInMemory)
{
    TempFolder root;
    auto a = journaled (root.root);
    playRun (*a, smallRun());
    a->clearAllCaptures(); // the instrument mode's CLEAR is the run's
    EXPECT_EQ (a->getKeyedTake().size(), 0);
    ASSERT_TRUE (a->canUndoClear());
    ASSERT_TRUE (a->undoClear());
    a->flushJournal();
    const auto session = onlySession (root.root);

    auto b = makePrepared (48000.0);
    b->restoreSession (session, false);
    expectSameKeyedTake (*a, *b);

    // A copy of a project's take goes its own way: its first change copies the files.
    juce::MemoryBlock blob;
    a->getStateInformation (blob);
    const auto originalIndex = fileBytes (session.getChildFile ("index.log"));
    auto copy = journaled (root.root);
    copy->setStateInformation (blob.getData(), (int) blob.getSize());
    copy->clearAllCaptures();
    ASSERT_TRUE (copy->undoClear());
    copy->flushJournal();
    EXPECT_NE (copy->getSessionId(), a->getSessionId());
    EXPECT_EQ (fileBytes (session.getChildFile ("index.log")), originalIndex);
    for (const auto& c : copy->getKeyedTake().captures())
        EXPECT_EQ (c.file.getParentDirectory().getFileName(), copy->getSessionId());
    auto fromCopy = makePrepared (48000.0);
    fromCopy->restoreSession (root.root.getChildFile (copy->getSessionId()), false);
    expectSameKeyedTake (*a, *fromCopy);

    // A new run ends the last one's take, on disk too; a missing file is named on restore.
    auto settings = smallRun();
    settings.highKey = 62;
    playRun (*a, settings);
    EXPECT_EQ (session.findChildFiles (juce::File::findFiles, false, "take-*.wav").size(), 8);
    a->getKeyedTake().gridOf (60).cells[0].file.deleteFile();
    auto c = makePrepared (48000.0);
    const auto problems = c->restoreSession (session, false);
    ASSERT_EQ (problems.size(), 1);
    EXPECT_TRUE (problems[0].contains (": missing"));
    EXPECT_EQ (c->getKeyedTake().size(), 7);
}

TEST (JournalRun, AnUndoOfAClearMadeBeforeARestoreBringsTheRunBack)
{
    TempFolder root;
    auto a = journaled (root.root);
    playRun (*a, smallRun());
    a->clearAllCaptures();
    a->flushJournal();
    const auto session = onlySession (root.root);

    auto b = journaled (root.root);
    EXPECT_TRUE (b->restoreSession (session, false).isEmpty());
    EXPECT_TRUE (b->isInstrumentMode());
    EXPECT_EQ (b->getKeyedTake().size(), 0);
    ASSERT_TRUE (b->undoClear());
    ASSERT_TRUE (a->undoClear());
    expectSameKeyedTake (*a, *b);

    b->flushJournal();
    auto c = makePrepared (48000.0);
    EXPECT_TRUE (c->restoreSession (root.root.getChildFile (b->getSessionId()), false).isEmpty());
    expectSameKeyedTake (*a, *c);
}

//==============================================================================
TEST (JournalState, ABlobCarriesTheSessionAndBringsTheTakeBack)
{
    TempFolder root;
    auto a = journaled (root.root);
    a->setMatrixDimensions (4, 2);
    capture (*a, { 0.3f, 0.9f, 0.5f });
    juce::MemoryBlock blob;
    a->getStateInformation (blob);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("session"), a->getSessionId());
    EXPECT_EQ (xml->getIntAttribute ("columns"), 4);

    auto b = journaled (root.root);
    b->setStateInformation (blob.getData(), (int) blob.getSize());
    expectSameTake (*a, *b);
    expectSameSave (*a, *b);
}

TEST (JournalState, CopiesDivergeWithoutTouchingTheOriginal)
{
    TempFolder root;
    auto a = journaled (root.root);
    capture (*a, { 0.3f, 0.6f });
    juce::MemoryBlock blob;
    a->getStateInformation (blob);
    a.reset();
    const auto original = onlySession (root.root);
    const auto originalIndex = fileBytes (original.getChildFile ("index.log"));

    auto b = journaled (root.root), c = journaled (root.root);
    b->setStateInformation (blob.getData(), (int) blob.getSize());
    c->setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_NE (b->getSessionId(), original.getFileName()); // each has a journal of its own at once

    capture (*b, { 0.8f });
    c->clearAllCaptures();
    c->flushJournal();
    EXPECT_NE (b->getSessionId(), original.getFileName());
    EXPECT_NE (c->getSessionId(), original.getFileName());
    EXPECT_NE (b->getSessionId(), c->getSessionId());
    EXPECT_EQ (fileBytes (original.getChildFile ("index.log")), originalIndex);
    EXPECT_EQ (original.findChildFiles (juce::File::findFiles, false, "take-*.wav").size(), 2);

    // Each copy's own journal holds its own take.
    juce::MemoryBlock blobB;
    b->getStateInformation (blobB);
    auto d = journaled (root.root);
    d->setStateInformation (blobB.getData(), (int) blobB.getSize());
    expectSameTake (*b, *d);
    EXPECT_EQ (d->getNumCaptures(), 3);
    ASSERT_TRUE (c->undoClear());
    c->flushJournal();
    auto e = makePrepared (48000.0);
    e->restoreSession (root.root.getChildFile (c->getSessionId()), false);
    expectSameTake (*c, *e);
}

// A project copy's take lives in files of its own session (hard links to the original's where
// the file system allows): the original's session can go and the copy still saves whole.
TEST (JournalState, ACopyKeepsItsTakeWhenTheOriginalSessionGoes)
{
    TempFolder root, out;
    auto a = journaled (root.root);
    capture (*a, { 0.3f, 0.6f });
    playRun (*a, smallRun());
    juce::MemoryBlock blob;
    a->getStateInformation (blob);
    const auto original = onlySession (root.root);
    juce::String message;
    ASSERT_TRUE (a->exportSamplesToFolder (out.root.getChildFile ("a"), "kit", message)) << message;

    auto b = journaled (root.root);
    b->setStateInformation (blob.getData(), (int) blob.getSize());
    ASSERT_NE (b->getSessionId(), original.getFileName());
    const auto copy = root.root.getChildFile (b->getSessionId());
    const auto copied = copy.findChildFiles (juce::File::findFiles, false, "take-*.wav");
    EXPECT_EQ (copied.size(), original.findChildFiles (juce::File::findFiles, false, "take-*.wav").size());
    for (const auto& f : copied)
    {
        struct stat info {};
        ASSERT_EQ (::stat (f.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_nlink, 2u) << f.getFileName() << ": not a link to the original's file";
    }

    a.reset();
    ASSERT_TRUE (original.deleteRecursively());
    ASSERT_TRUE (b->exportSamplesToFolder (out.root.getChildFile ("b"), "kit", message)) << message;
    const auto saved = out.root.getChildFile ("a").findChildFiles (juce::File::findFiles, false);
    ASSERT_FALSE (saved.isEmpty());
    EXPECT_EQ (saved.size(), out.root.getChildFile ("b").findChildFiles (juce::File::findFiles, false).size());
    for (const auto& f : saved)
        EXPECT_EQ (fileBytes (f), fileBytes (out.root.getChildFile ("b").getChildFile (f.getFileName()))) << f.getFileName();

    // Its state brings the same take back in a third instance, the original long gone.
    juce::MemoryBlock blobB;
    b->getStateInformation (blobB);
    auto c = journaled (root.root);
    c->setStateInformation (blobB.getData(), (int) blobB.getSize());
    expectSameTake (*b, *c);
    expectSameKeyedTake (*b, *c);
}

TEST (JournalState, BlobsWithoutASessionOrWithAMissingOneLoadAsBefore)
{
    TempFolder root;
    auto p = journaled (root.root);
    capture (*p, { 0.5f, 0.7f });
    const auto before = storedCaptures (*p).size();
    for (const auto* session : { "", "20260101-000000-deadbeef", "../../x" })
    {
        juce::XmlElement state ("OSTREL_AUTOSAMPLER_STATE");
        state.setAttribute ("columns", 6);
        state.setAttribute ("rows", 2);
        state.setAttribute ("retriggerMs", 90);
        if (*session != 0)
            state.setAttribute ("session", session);
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary (state, blob);
        p->setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (p->getNumCaptures(), (int) before) << session;
        EXPECT_EQ (p->getVelocityLayers(), 6);
        EXPECT_EQ (p->getRetriggerMs(), 90);
    }
}
