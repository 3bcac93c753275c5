#pragma once

#include "NoteRun.h"
#include "SampleExport.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The captures of a note run, key by key. Each key's captures are dealt by loudness into its
// velocity layers × round robins, quietest first, as live captures are dealt into the grid.
// Thread-safe: the run's worker adds, the message thread reads.
namespace ventora
{
struct KeyedCapture
{
    RunNote note;      // as played
    int noteIndex = 0; // its place in the run
    std::shared_ptr<const juce::AudioBuffer<float>> audio;
    float peak = 0.0f, rms = 0.0f;
    double sampleRate = 0.0;
};

struct KeyGrid
{
    int key = -1, layers = 0, roundRobins = 0;
    std::vector<KeyedCapture> cells;   // layer + roundRobin * layers; null audio where empty
    bool orderDiffersFromSent = false; // a louder capture came from a softer velocity
};

class KeyedTake
{
public:
    // The grid's shape for the run that fills it; clears what was there.
    void startRun (const RunSettings&);
    void add (RunCapture&&);
    void clear();

    int size() const;
    std::vector<int> keys() const;
    KeyGrid gridOf (int key) const;
    std::vector<int> velocitiesSent() const;
    // Every occupied cell of every key, for a save.
    std::vector<ExportCell> exportCells() const;

private:
    KeyGrid dealLocked (int key) const;

    mutable std::mutex lock;
    RunSettings settings;
    std::map<int, std::vector<KeyedCapture>> byKey;
};
} // namespace ventora
