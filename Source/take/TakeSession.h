#pragma once

#include "export/SampleExport.h"
#include "run/NoteRun.h"
#include "take/CaptureJournal.h"
#include "take/KeyedTake.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// The take beyond the live grid: a note run's keyed take, and the journal that keeps the whole
// take (live and keyed) on disk as it is captured, with the saves that wrote it.
//
// It shares the live store's lock, so that every journal entry is written under the lock of the
// change it records and the journal's order is the store's. Members named ...Locked expect the
// caller to hold that lock; the others take it themselves.
namespace ventora
{
class TakeSession
{
public:
    // Writes the live take's opening into a journal just started: its grid and retrigger time,
    // what CLEAR took for UNDO, and its captures. Called under the store's lock.
    using LiveTakeWriter = std::function<void (CaptureJournal&)>;

    TakeSession (std::mutex& storeLock, LiveTakeWriter);
    ~TakeSession();

    //==============================================================================
    // The journal. Programs that keep none (ventora-slice, tests) never enable it.
    void enableJournal (const juce::File& root, const juce::String& owner);
    juce::File getJournalRoot() const;
    juce::String getSessionId() const;
    bool isProtected() const;
    void flush();   // once the captures under way were handed over
    void discard();
    // The journal a change goes to: started now, with the whole take, when the first change
    // arrives; null when none is kept.
    CaptureJournal* journalForChangeLocked();
    void addEventLocked (const juce::String& event);
    // A save that wrote the whole live take.
    void addSaveLocked (const juce::File& folder, const juce::StringArray& written);

    //==============================================================================
    // The keyed take. In the instrument mode SAVE, CLEAR and UNDO act on it, not the live grid.
    const KeyedTake& getKeyedTake() const noexcept  { return keyedTake; }
    void setInstrumentMode (bool on) noexcept       { instrumentMode = on; }
    bool isInstrumentMode() const noexcept          { return instrumentMode.load(); }

    // From the run's worker: the run's take starts once its room was measured, so a START in a
    // room too loud to play leaves the last take as it was; then its captures arrive.
    void startRun (const RunSettings&, const RoomFloor&, int run);
    void addRunCapture (RunCapture&&);
    // What runs up to this one still deliver is dropped: a restore replaced their take.
    void supersedeRunsUpTo (int run);

    // A live take sorted by pitch or sound fills the keyed take: `sortLiveTake` starts one (or
    // sorts the one there anew, keeping its captures), and the capture worker adds to it.
    // Empty on success, else why not (a run's take not yet saved would be lost).
    juce::String sortLiveTake (const SortChoice&, int layers, int roundRobins);
    void setSortedGrid (int layers, int roundRobins) { keyedTake.setSortedGrid (layers, roundRobins); }
    // On the capture worker: hears the capture, then journals it and adds it to the take.
    void addSortedCapture (std::shared_ptr<const juce::AudioBuffer<float>> audio, float peak, float rms, double sampleRate);
    // A sound group moves to another key; false when there is no such group.
    bool moveSortedGroup (int fromKey, int toKey);

    void clearKeyed();
    bool canUndoKeyedClear() const                  { return keyedTake.canUndoClear(); }
    bool undoKeyedClear();
    // A cell's audio, from memory or its file; null when the cell is empty or unreadable.
    std::shared_ptr<const juce::AudioBuffer<float>> keyedAudioAt (int key, int layer, int roundRobin, double& sampleRate) const;

    ExportResult saveKeyed (const juce::File& folder, const juce::String& baseName, const ExportOptions&);
    juce::StringArray keyedFileNames (const juce::String& baseName, const ExportOptions&) const;
    int getUnsavedKeyedCount() const;

    //==============================================================================
    // A restore replaces the keyed take and the journal, under the store's lock once the live
    // store holds the restored captures; then, without the lock, `finishRestore` retires the old
    // journal and makes the new one independent of the session it came from.
    struct RestoreHandOver
    {
        std::shared_ptr<CaptureJournal> previous;
        CaptureJournal* started = nullptr;
    };
    // `intact`: everything the index names could be read. `liveTakeEmpty`: the restored live
    // take holds no capture.
    RestoreHandOver restoreLocked (const RestoredSession&, const juce::File& sessionFolder, bool adopt,
                                   bool intact, bool liveTakeEmpty);
    static void finishRestore (const RestoreHandOver&, const juce::File& sessionFolder, bool adopt);

private:
    void journalNote (CaptureJournal&, const KeyedCapture&);
    ExportOptions keyedOptions (const ExportOptions&) const;
    void restoreKeyedTake (const RestoredSession&, bool liveTakeEmpty);

    std::mutex& lock;
    LiveTakeWriter writeLiveTake;

    std::atomic<bool> instrumentMode { false };
    std::atomic<int> savedKeyedCount { -1 }; // captures of the run a save wrote in full
    std::atomic<int> supersededRun { 0 };
    int nextHitIndex = 0; // under the store's lock
    KeyedTake keyedTake;

    // Guarded by the store's lock. The journal is shared so a run's worker can wait for room in
    // it outside the lock; declared last, it goes first and reports its last files to the take.
    juce::File journalRoot;
    juce::String journalOwner;
    std::shared_ptr<CaptureJournal> journal;

    JUCE_DECLARE_NON_COPYABLE (TakeSession)
};
} // namespace ventora
