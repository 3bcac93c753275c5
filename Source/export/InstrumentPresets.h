#pragma once

#include "export/PresetWriter.h"

#include <vector>

// Presets of an instrument sampled key by key: each sampled key plays its own files over a
// zone of the keyboard, its velocity layers over the velocities that were sent. No GUI.
namespace ventora
{
struct KeyZone
{
    int key = 60, loKey = 0, hiKey = 127;
};

// The zones of these keys (any order, duplicates ignored), lowest first: each reaches halfway
// to its neighbours (a key exactly between two goes to the lower), the lowest down to 0 and
// the highest up to 127.
std::vector<KeyZone> keyZones (std::vector<int> keys);

struct VelocityRange
{
    int loVel = 1, hiVel = 127;
};

// The ranges of layers sampled at these velocities (ascending): layer k plays from just above
// the velocity of layer k - 1 up to its own, the first from 1 and the last up to 127. Without a
// velocity for a layer, the layers tile 1..127 evenly instead.
std::vector<VelocityRange> velocityRanges (const std::vector<int>& layerVelocities);

// One key and velocity layer: its round robins in order.
struct InstrumentGroup
{
    KeyZone zone;
    VelocityRange velocities;
    int layer = 0;
    juce::StringArray files;
    double longestSeconds = 0.0;
    std::vector<LoopPoints> loops; // by file: the sustained notes' loops
    double longestReleaseSeconds = 0.0; // of the looped files, what follows their loops
    std::vector<int> tunes; // by file: cents that put it in tune
    bool tracksPitch = true; // false: a sound on its own key, never transposed

    bool isLooped() const;
};

// The groups of the written samples (those with a key), by key and then layer. Within a key,
// the layers present tile 1..127 after the velocities sent (`velocitiesSent[layer]`), so a
// layer that was left empty is covered by its neighbours.
// `ownKeyOnly`: each key plays only on itself, untransposed (a drum's sounds).
std::vector<InstrumentGroup> instrumentGroups (const std::vector<WrittenSample>& samples, const std::vector<int>& velocitiesSent,
                                               bool ownKeyOnly = false);

// The SFZ and DecentSampler texts; empty with `error` set when a file name cannot be carried.
juce::String makeInstrumentSfz (const std::vector<InstrumentGroup>& groups, const juce::String& title, juce::String& error,
                                bool velocityTracksLevel = false);
juce::String makeInstrumentDecentSampler (const std::vector<InstrumentGroup>& groups, const juce::String& title, juce::String& error,
                                          bool velocityTracksLevel = false);
} // namespace ventora
