#pragma once

#include "run/NoteRun.h"
#include "export/SampleExport.h"
#include "sort/TakeSorting.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The captures of a note run, key by key. Each capture sits in the velocity layer and round
// robin it was played at, whichever of the key's other notes were silent.
// Or a live take sorted by pitch or sound: each capture goes to the key it was heard to be, and
// each key's captures are dealt by loudness as the live grid deals one sound.
// A capture's audio stays in memory only until its journal holds it on disk; from then on the
// take keeps what the grid shows and reads the audio back from its file when asked.
// Thread-safe: the run's worker adds, the journal's thread moves audio to disk, the message
// thread reads.
namespace ventora
{
struct KeyedCapture
{
    RunNote note;      // as played
    int noteIndex = 0; // its place in the run
    std::shared_ptr<const juce::AudioBuffer<float>> audio; // until its file is on disk
    juce::File file;                                       // its take file, once there
    float peak = 0.0f, rms = 0.0f;
    double sampleRate = 0.0;
    int numChannels = 0, numSamples = 0;
    LoopPoints loop;
    SortTraits traits; // a sorted take's: what the capture was heard to be

    bool isEmpty() const noexcept { return audio == nullptr && file == juce::File(); }
};

struct KeyGrid
{
    int key = -1, layers = 0, roundRobins = 0;
    std::vector<KeyedCapture> cells;   // layer + roundRobin * layers; empty where nothing was dealt
    bool orderDiffersFromSent = false; // a capture is louder than one played at a higher velocity
};

class KeyedTake
{
public:
    // The grid's shape for the run that fills it, and the room it was measured in; what was
    // there (and what CLEAR could give back) goes.
    void startRun (const RunSettings&, const RoomFloor& = {});
    // Returns the capture as stored, its audio shared with the take.
    KeyedCapture add (RunCapture&&);
    // A journal holds `audio`'s capture, or the capture read from `previousFile`, in `file` now.
    void keepOnDisk (const juce::AudioBuffer<float>* audio, const juce::File& previousFile, const juce::File& file);
    // A take brought back from a journal, with what its last CLEAR took for UNDO, or none
    // (before any run).
    void restore (const RunSettings&, const RoomFloor&, std::vector<KeyedCapture> captures,
                  std::vector<KeyedCapture> clearedCaptures = {});
    void reset();

    // A sorted take: its grid per key, and how the captures find their keys. A new sorted take
    // (`startSorted`) drops what was there; `resort` keeps the captures and sorts them anew.
    void startSorted (const SortChoice&, int layers, int roundRobins);
    void resort (const SortChoice&);
    void setSortedGrid (int layers, int roundRobins);
    // `c.noteIndex` is its place in the take; its key comes from the sort.
    KeyedCapture addSorted (KeyedCapture c);
    // A sound group moves to `toKey`, and a group there to `fromKey`. Returns each moved group's
    // first capture's place and its new key (for the journal); none when there is no such group.
    std::vector<std::pair<int, int>> moveGroup (int fromKey, int toKey);
    void restoreSorted (const SortChoice&, int layers, int roundRobins, const std::map<int, int>& moves,
                        std::vector<KeyedCapture> captures, std::vector<KeyedCapture> clearedCaptures = {});
    bool isSorted() const;
    SortChoice getSortChoice() const;
    std::map<int, int> getMoves() const;
    // "Sound 3 (D2)", "C4 (60)", "Unpitched".
    juce::String nameOfKey (int key) const;

    // As in live mode: CLEAR can be taken back until the next capture, run or clear.
    void clear();
    bool canUndoClear() const;
    bool undoClear();

    bool hasRun() const;
    RunSettings getSettings() const;
    RoomFloor getRoom() const;
    int size() const;
    int countAt (int key) const; // the captures at a key, dealt or not
    std::vector<int> keys() const;
    KeyGrid gridOf (int key) const;
    std::vector<int> velocitiesSent() const;
    std::vector<KeyedCapture> captures() const;
    std::vector<KeyedCapture> clearedCaptures() const; // what UNDO would bring back
    // Every occupied cell of every key, for a save: audio still in memory is shared, audio on
    // disk is read as the save writes it.
    std::vector<ExportCell> exportCells() const;

    // A capture's audio, from memory or read back from its file; null with `error` when neither.
    static std::shared_ptr<const juce::AudioBuffer<float>> audioOf (const KeyedCapture&, juce::String& error);

private:
    static ExportCell exportCellOf (const KeyedCapture&, int layer, int roundRobin, int key);
    KeyGrid dealLocked (int key) const;
    KeyGrid dealByLoudnessLocked (int key) const;
    void regroupLocked() const;
    void resetLocked (bool runStarted, bool sorted);
    void ensureGroupedLocked() const;

    mutable std::mutex lock;
    RunSettings settings;
    RoomFloor room;
    bool runStarted = false;
    // A sorted take regroups when next read, not on every capture: grouping sounds looks at all.
    mutable std::map<int, std::vector<KeyedCapture>> byKey;
    std::map<int, std::vector<KeyedCapture>> cleared;
    mutable bool regroupPending = false;
    bool sorted = false;
    SortChoice sortChoice;
    int sortedLayers = 1, sortedRoundRobins = 1;
    std::map<int, int> moves, clearedMoves; // a sound group's first capture -> the key it was moved to
    mutable SortedKeys sortedKeys;
};
} // namespace ventora
