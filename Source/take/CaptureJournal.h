#pragma once

#include "export/LoopPoints.h"
#include "sort/TakeSorting.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A take on disk as it is captured, so a crash or a reopened project loses nothing.
//
// A session folder holds one 32-bit float WAV per capture (written to a temporary name, synced,
// renamed, the folder synced) and "index.log", an append-only list of events, one per line with
// its own checksum, synced after every append. A power cut loses at most the capture being
// written; a torn last line fails its checksum and is ignored.
namespace ventora
{
// What the index says about one stored capture: enough to deal it exactly as before.
struct JournalCapture
{
    juce::String fileName;
    int sequence = 0;
    float peak = 0.0f, rms = 0.0f;
    double sampleRate = 0.0;
    int numChannels = 0, numSamples = 0;
};

// A note run's capture: where it sits in the run (its sequence is the note's place in the run's
// schedule), the key and velocity played, and its layer and round robin among those sent.
struct JournalNote
{
    JournalCapture capture;
    int key = 60, velocity = 127, layer = 0, roundRobin = 0;
    LoopPoints loop; // the sustain loop written into its audio; older journals have none
    // A sorted take's capture (a HIT line): what it was heard to be. Its key comes from the sort.
    bool isHit = false;
    SortTraits traits;
};

// The run a keyed take belongs to: its keys and step, round robins and the velocities sent, and
// the room's floor once it was measured (a ROOM event after RUN; older journals have none).
struct JournalRun
{
    int lowKey = 0, highKey = 0, step = 1, roundRobins = 1;
    std::vector<int> velocities;
    bool roomMeasured = false;
    float roomPeak = 0.0f, roomRms = 0.0f;
    // A live take sorted by pitch or sound (a SORT event) instead of a run: its captures are
    // HIT lines, dealt per key on the live grid's size; MOVE events move its sound groups.
    bool sorted = false;
    SortChoice sort;
    std::map<int, int> moves;
};

// The grid an index describes, replayed event by event the way the processor changes its store.
struct JournalModel
{
    juce::String owner;
    std::vector<JournalCapture> captures, cleared;
    int nextSequence = 0, clearedSequence = 0;
    int columns = 12, rows = 5, retriggerMs = 70;
    bool savedEverything = false;  // a save wrote every capture and nothing changed since
    int fileCounter = 0;           // the highest take number in use

    // A note run's take, kept apart from the live one: CLEAR RUN, UNDO RUN and SAVE RUN are its
    // CLEAR, UNDO and SAVE.
    bool hasRun = false;
    JournalRun run;
    std::vector<JournalNote> notes, clearedNotes;
    bool runSaved = false;

    // What a restore would bring back that no save holds.
    int unsavedCaptures() const;

    // Applies one event line (without its checksum); false when it is not one. `dropped` receives
    // the captures that nothing can bring back any more (their files may go).
    bool apply (const juce::String& event, std::vector<JournalCapture>* dropped = nullptr);

private:
    bool applyRunEvent (const juce::StringArray& words, std::vector<JournalCapture>* dropped);
    bool addNote (const JournalNote&, std::vector<JournalCapture>* dropped);
};

struct ParsedIndex
{
    JournalModel model;
    int goodLines = 0;
    int damagedLines = 0;      // lines from the first one that failed its checksum or made no sense
    size_t goodLength = 0;     // bytes up to the end of the last good line
};

// Reads an index as written; stops at the first damaged line (what follows may depend on it).
ParsedIndex parseJournalIndex (const char* data, size_t size);

// What the window says while a take cannot be journaled.
inline const char* const takeNotProtectedNotice = "This take is not protected: its journal cannot be written (is the disk full?)";

// "<event> *<crc32>\n"
juce::String journalLine (const juce::String& event);

// Event texts.
juce::String captureEvent (const JournalCapture&);
juce::String gridEvent (int columns, int rows);
juce::String retriggerEvent (int ms);
juce::String runEvent (const JournalRun&);
juce::String noteEvent (const JournalNote&);
juce::String roomEvent (float peak, float rms);
juce::String sortEvent (const SortChoice&);
juce::String moveEvent (int anchor, int key);

// <data folder>/Ventora Sampler/sessions: $XDG_DATA_HOME (else ~/.local/share) on Linux, the
// framework's application data folder elsewhere.
juce::File defaultJournalRoot();
juce::String newSessionId();
bool isValidSessionId (const juce::String&);

// A session read back: the captures whose files are intact, in store order, and what was not.
struct RestoredCapture
{
    JournalCapture info;
    juce::AudioBuffer<float> audio;
};

// A run's captures stay on disk: their files are checked, not read.
struct RestoredNote
{
    JournalNote info;
    juce::File file;
};

struct RestoredSession
{
    JournalModel model;
    std::vector<RestoredCapture> captures;
    std::vector<RestoredNote> notes;
    // What the last CLEAR (or CLEAR RUN) took, for UNDO; empty when any of it could not be read.
    std::vector<RestoredCapture> cleared;
    std::vector<RestoredNote> clearedNotes;
    juce::StringArray problems;  // one short line per capture or index part that could not be read
};

RestoredSession readSession (const juce::File& folder);

// Reads a take file back, bit for bit as captured; returns why not, empty when it could.
juce::String readTakeFile (const juce::File& file, const JournalCapture& info, juce::AudioBuffer<float>& audio);

// The standalone's start: the most recent standalone session with unsaved captures that no
// running program holds; sessions with nothing to restore, and every session untouched for
// `maxAgeDays`, are removed on the way (except those in use).
struct SessionSummary { juce::File folder; int captures = 0; };
SessionSummary findRestorableSession (const juce::File& root, const juce::String& owner, const juce::File& exclude,
                                      int maxAgeDays = 30);
void removeOldSessions (const juce::File& root, int maxAgeDays = 30);
// Whether a running program writes to this session now.
bool isSessionInUse (const juce::File& folder);

// Makes files just written and their folder durable with as few syncs as the platform allows.
bool syncFilesToDisk (const juce::File& folder, const juce::StringArray& names);

//==============================================================================
// The writer: events queue up from any thread but the audio thread, in the order they happened,
// and its own thread writes them. Once a write fails (a full disk, a folder that cannot be
// written) the journal stops and says the take is not protected; memory keeps everything.
class CaptureJournal
{
public:
    // Starts a new session in root/<id>, or continues `existing` (its index replayed).
    CaptureJournal (const juce::File& root, const juce::String& owner);
    explicit CaptureJournal (const juce::File& existing);
    ~CaptureJournal();

    const juce::String& getId() const noexcept       { return id; }
    const juce::File& getFolder() const noexcept     { return folder; }
    bool isProtected() const noexcept                { return ! failed.load(); }

    // `source`, when given, is the capture's take file in another session: it is linked (or
    // copied), and the audio written only when that fails.
    void addCapture (std::shared_ptr<const juce::AudioBuffer<float>> audio, const JournalCapture& info,
                     const juce::File& source = {});
    // A run's capture, from memory or copied from another session's take file. `stored` hears,
    // on the journal's thread, the file that holds it once its index line is on disk, or a null
    // File when it could not be kept.
    using NoteStored = std::function<void (const juce::File&)>;
    void addNote (std::shared_ptr<const juce::AudioBuffer<float>> audio, const juce::File& source, const JournalNote& info,
                  NoteStored stored);
    void addEvent (const juce::String& event);
    // Records a save of the whole take (`event` SAVE, or SAVE RUN for a run's take) once the
    // files it wrote are synced to disk, here on the journal's thread, so the save itself does
    // not wait for the disk.
    void addSave (const juce::File& savedFolder, const juce::StringArray& savedNames, const juce::String& event = "SAVE");
    // Returns once fewer than `count` captures wait to be written, so a producer faster than the
    // disk holds back instead of filling memory.
    void waitUntilFewerQueued (int count);

    // Returns once everything queued so far is on disk (or failed).
    void flush();
    // Writes what is queued (a save's sync among it), then removes the session folder.
    void discard();

private:
    struct Job
    {
        juce::String event;                                   // empty for a capture
        std::shared_ptr<const juce::AudioBuffer<float>> audio;
        JournalCapture info;
        juce::File savedFolder;                               // a save to sync before its event
        juce::StringArray savedNames;
        bool isNote = false;
        JournalNote note {};
        juce::File source {};                                 // a take file to copy instead of audio
        NoteStored stored {};
        bool written = false;

        bool holdsCapture() const noexcept { return audio != nullptr || source != juce::File(); }
    };

    void enqueue (Job);
    void finishWriting();
    void run();
    bool write (Job&);
    bool open();
    bool appendLine (const juce::String& event);
    bool writeCaptureFile (const juce::AudioBuffer<float>& audio, JournalCapture& info);
    bool copyCaptureFile (const juce::File& source, JournalCapture& info);
    bool storeCaptureFile (Job&);
    bool writeTakeFile (JournalCapture& info, const std::function<bool (const juce::File&)>& fill);
    void removeDropped (const std::vector<JournalCapture>& dropped);

    juce::File folder;
    juce::String id, owner;
    JournalModel model;
    int indexHandle = -1;
    bool opened = false, existing = false;
    size_t keepLength = 0;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<Job> queue;
    int busy = 0;
    int queuedCaptures = 0;
    bool stopping = false;
    std::atomic<bool> failed { false };
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (CaptureJournal)
};
} // namespace ventora
