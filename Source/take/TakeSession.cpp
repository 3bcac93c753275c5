#include "take/TakeSession.h"
#include "take/SessionLoader.h"

namespace ventora
{
namespace
{
// A run's captures waiting for the journal's thread at most (each up to 30 s of audio).
constexpr int maxQueuedNotes = 3;

JournalRun journalRunOf (const RunSettings& s)
{
    return { s.lowKey, s.highKey, s.step, s.roundRobins, s.velocities, false, 0.0f, 0.0f, false, {}, {} };
}

RoomFloor roomOf (const JournalRun& r)
{
    return { r.roomPeak, r.roomRms, r.roomMeasured };
}

RunSettings runSettingsOf (const JournalRun& r)
{
    RunSettings s;
    s.lowKey = r.lowKey;
    s.highKey = r.highKey;
    s.step = r.step;
    s.roundRobins = r.roundRobins;
    s.velocities = r.velocities;
    return s;
}
} // namespace

TakeSession::TakeSession (std::mutex& storeLock, LiveTakeWriter writer)
    : lock (storeLock), writeLiveTake (std::move (writer))
{
}

TakeSession::~TakeSession()
{
    // The journal writes what it was handed, and reports the run's files to the keyed take,
    // while the take is still here.
    std::shared_ptr<CaptureJournal> last;
    {
        const std::lock_guard<std::mutex> guard (lock);
        last.swap (journal);
    }
}

//==============================================================================
void TakeSession::enableJournal (const juce::File& root, const juce::String& owner)
{
    const std::lock_guard<std::mutex> guard (lock);
    journalRoot = root;
    journalOwner = owner;
}

juce::File TakeSession::getJournalRoot() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return journalRoot;
}

juce::String TakeSession::getSessionId() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return journal != nullptr ? journal->getId() : juce::String();
}

bool TakeSession::isProtected() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return journal == nullptr || journal->isProtected();
}

void TakeSession::flush()
{
    CaptureJournal* j = nullptr;
    {
        const std::lock_guard<std::mutex> guard (lock);
        j = journal.get();
    }
    // Only the message thread replaces the journal, and this runs there (or in a test).
    if (j != nullptr)
        j->flush();
}

void TakeSession::discard()
{
    std::shared_ptr<CaptureJournal> old;
    {
        const std::lock_guard<std::mutex> guard (lock);
        old.swap (journal);
    }
    if (old != nullptr)
        old->discard();
}

// Begun with what the take holds: the live take, then the run's, each with what CLEAR took
// for UNDO.
CaptureJournal* TakeSession::journalForChangeLocked()
{
    if (journal != nullptr || journalRoot == juce::File())
        return journal.get();

    journal = std::make_shared<CaptureJournal> (journalRoot, journalOwner);
    writeLiveTake (*journal);
    if (keyedTake.hasRun())
    {
        if (keyedTake.isSorted())
        {
            journal->addEvent (sortEvent (keyedTake.getSortChoice()));
            for (const auto& [anchor, key] : keyedTake.getMoves())
                journal->addEvent (moveEvent (anchor, key));
        }
        else
        {
            journal->addEvent (runEvent (journalRunOf (keyedTake.getSettings())));
            if (const auto room = keyedTake.getRoom(); room.measured)
                journal->addEvent (roomEvent (room.peak, room.rms));
        }
        const auto cleared = keyedTake.clearedCaptures();
        for (const auto& c : cleared)
            journalNote (*journal, c);
        if (! cleared.empty())
            journal->addEvent ("CLEAR RUN");
        for (const auto& c : keyedTake.captures())
            journalNote (*journal, c);
    }
    return journal.get();
}

void TakeSession::addEventLocked (const juce::String& event)
{
    if (journal != nullptr)
        journal->addEvent (event);
}

void TakeSession::addSaveLocked (const juce::File& folder, const juce::StringArray& written)
{
    if (journal != nullptr)
        journal->addSave (folder, written);
}

// From memory, or copied from the file of the session it was restored from. Once on disk the
// take lets its audio go; until then, or when the journal cannot be written, it keeps it.
void TakeSession::journalNote (CaptureJournal& j, const KeyedCapture& c)
{
    const JournalNote info { { {}, c.noteIndex, c.peak, c.rms, c.sampleRate, c.numChannels, c.numSamples },
                             c.note.key, c.note.velocity, c.note.layer, c.note.roundRobin, c.loop,
                             keyedTake.isSorted(), c.traits };
    j.addNote (c.audio, c.file, info, [this, audio = c.audio.get(), previous = c.file] (const juce::File& file)
    {
        if (file != juce::File())
            keyedTake.keepOnDisk (audio, previous, file);
    });
}

//==============================================================================
void TakeSession::startRun (const RunSettings& settings, const RoomFloor& room, int run)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (run <= supersededRun.load()) // checked under the lock the restore takes
        return;
    keyedTake.startRun (settings, room);
    addEventLocked (runEvent (journalRunOf (settings)));
    addEventLocked (roomEvent (room.peak, room.rms));
    savedKeyedCount = -1;
    instrumentMode = true;
}

// Journaled before it joins the take, as a live capture is, so a journal started now copies
// the take without it.
void TakeSession::addRunCapture (RunCapture&& capture)
{
    std::shared_ptr<CaptureJournal> j;
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (capture.run <= supersededRun.load()) // checked under the lock the restore takes
            return;
        journalForChangeLocked();
        j = journal;
        const auto stored = keyedTake.add (std::move (capture));
        if (j != nullptr)
            journalNote (*j, stored);
    }
    // A disk slower than the run holds the next note back (the audio thread waits for a free
    // slot) instead of the captures piling up in memory.
    if (j != nullptr)
        j->waitUntilFewerQueued (maxQueuedNotes);
}

juce::String TakeSession::sortLiveTake (const SortChoice& choice, int layers, int roundRobins)
{
    if (! keyedTake.isSorted() && getUnsavedKeyedCount() > 0)
        return "The note run's take is not saved: SAVE or CLEAR it first";
    const std::lock_guard<std::mutex> guard (lock);
    journalForChangeLocked();
    if (keyedTake.isSorted())
    {
        keyedTake.setSortedGrid (layers, roundRobins);
        keyedTake.resort (choice);
    }
    else
    {
        keyedTake.startSorted (choice, layers, roundRobins);
        nextHitIndex = 0;
        savedKeyedCount = -1;
    }
    addEventLocked (sortEvent (choice));
    instrumentMode = true;
    return {};
}

// On the capture worker, as a live capture is stored; the journal keeps the take on disk, so
// memory does not grow with the number of captures.
void TakeSession::addSortedCapture (std::shared_ptr<const juce::AudioBuffer<float>> audio, float peak, float rms,
                                    double sampleRate)
{
    KeyedCapture c;
    c.traits = analyseCapture (*audio, sampleRate);
    c.numChannels = audio->getNumChannels();
    c.numSamples = audio->getNumSamples();
    c.audio = std::move (audio);
    c.peak = peak;
    c.rms = rms;
    c.sampleRate = sampleRate;
    std::shared_ptr<CaptureJournal> j;
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (! keyedTake.isSorted())
            return;
        journalForChangeLocked();
        j = journal;
        c.noteIndex = nextHitIndex++;
        const auto stored = keyedTake.addSorted (std::move (c));
        if (j != nullptr)
            journalNote (*j, stored);
    }
    if (j != nullptr)
        j->waitUntilFewerQueued (maxQueuedNotes);
}

bool TakeSession::moveSortedGroup (int fromKey, int toKey)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto moved = keyedTake.moveGroup (fromKey, toKey);
    if (moved.empty())
        return false;
    savedKeyedCount = -1;
    if (auto* j = journalForChangeLocked())
        for (const auto& [anchor, key] : moved)
            j->addEvent (moveEvent (anchor, key));
    return true;
}

void TakeSession::supersedeRunsUpTo (int run)
{
    supersededRun = run;
}

void TakeSession::clearKeyed()
{
    const std::lock_guard<std::mutex> guard (lock);
    addEventLocked ("CLEAR RUN");
    keyedTake.clear();
}

bool TakeSession::undoKeyedClear()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! keyedTake.canUndoClear())
        return false;
    addEventLocked ("UNDO RUN");
    return keyedTake.undoClear();
}

std::shared_ptr<const juce::AudioBuffer<float>> TakeSession::keyedAudioAt (int key, int layer, int roundRobin,
                                                                           double& sampleRate) const
{
    const auto grid = keyedTake.gridOf (key);
    if (layer < 0 || layer >= grid.layers || roundRobin < 0 || roundRobin >= grid.roundRobins)
        return {};
    const auto& cell = grid.cells[(size_t) (layer + roundRobin * grid.layers)];
    juce::String error;
    sampleRate = cell.sampleRate;
    return KeyedTake::audioOf (cell, error);
}

//==============================================================================
// A sorted take's sounds stay on their own keys, and make a drum kit too; its notes are tuned.
ExportOptions TakeSession::keyedOptions (const ExportOptions& options) const
{
    auto keyed = options;
    keyed.velocitiesSent = keyedTake.velocitiesSent();
    if (keyedTake.getSortChoice().by == SortBy::sound)
    {
        keyed.ownKeyOnly = true;
        keyed.drumKitNames = [this] (int key) { return keyedTake.nameOfKey (key); };
    }
    return keyed;
}

ExportResult TakeSession::saveKeyed (const juce::File& folder, const juce::String& baseName, const ExportOptions& options)
{
    const auto keyed = keyedOptions (options);
    const auto cells = keyedTake.exportCells();
    auto result = writeExport (folder, baseName, cells, keyed);
    if (result.folderUsable && result.cellsWritten == result.cellsTotal)
        savedKeyedCount = (int) cells.size();
    if (result.everythingWritten() && (int) cells.size() == keyedTake.size())
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (journal != nullptr)
            journal->addSave (folder, result.written, "SAVE RUN");
    }
    return result;
}

juce::StringArray TakeSession::keyedFileNames (const juce::String& baseName, const ExportOptions& options) const
{
    return exportFileNames (baseName, keyedTake.exportCells(), keyedOptions (options));
}

int TakeSession::getUnsavedKeyedCount() const
{
    const int captured = keyedTake.size();
    return captured == savedKeyedCount.load() ? 0 : captured;
}

//==============================================================================
// A run's take comes back with its files where they are: they are read when auditioned or saved.
// It comes back in the instrument mode, so SAVE writes it.
void TakeSession::restoreKeyedTake (const RestoredSession& session, bool liveTakeEmpty)
{
    auto restored = keyedCapturesOf (session.notes);
    const bool hasTake = ! restored.empty();
    const int count = (int) restored.size();
    if (session.model.hasRun && session.model.run.sorted)
    {
        keyedTake.restoreSorted (session.model.run.sort, session.model.columns, session.model.rows, session.model.run.moves,
                                 std::move (restored), keyedCapturesOf (session.clearedNotes));
        nextHitIndex = 0;
        for (const auto& n : session.model.notes)
            nextHitIndex = std::max (nextHitIndex, n.capture.sequence + 1);
        for (const auto& n : session.model.clearedNotes)
            nextHitIndex = std::max (nextHitIndex, n.capture.sequence + 1);
    }
    else if (session.model.hasRun)
        keyedTake.restore (runSettingsOf (session.model.run), roomOf (session.model.run), std::move (restored),
                           keyedCapturesOf (session.clearedNotes));
    else
        keyedTake.reset();
    savedKeyedCount = session.model.runSaved && session.notes.size() == session.model.notes.size() ? count : -1;
    // A run's take cleared before the restore still shows its (empty) grid, where UNDO brings it back.
    instrumentMode = hasTake || (liveTakeEmpty && ! session.clearedNotes.empty());
}

TakeSession::RestoreHandOver TakeSession::restoreLocked (const RestoredSession& session, const juce::File& sessionFolder,
                                                         bool adopt, bool intact, bool liveTakeEmpty)
{
    restoreKeyedTake (session, liveTakeEmpty);
    RestoreHandOver handOver;
    handOver.previous.swap (journal);
    if (journalRoot != juce::File())
    {
        if (adopt && intact && session.model.owner.isNotEmpty()) // an index that could be read
            journal = std::make_shared<CaptureJournal> (sessionFolder);
        else
            handOver.started = journalForChangeLocked(); // a journal of its own, linked to the files
    }
    return handOver;
}

void TakeSession::finishRestore (const RestoreHandOver& handOver, const juce::File& sessionFolder, bool adopt)
{
    // This processor's own journal described captures that are gone now.
    if (handOver.previous != nullptr && adopt)
        handOver.previous->discard();
    if (handOver.started == nullptr)
        return;
    // Its files are this session's own before the one they came from can go.
    handOver.started->flush();
    if (adopt)
        sessionFolder.deleteRecursively();
    else // a session a project still opens is in use: not one to clear out after 30 days
        sessionFolder.getChildFile ("index.log").setLastModificationTime (juce::Time::getCurrentTime());
}
} // namespace ventora
