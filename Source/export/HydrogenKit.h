#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// A Hydrogen drum kit (.h2drumkit) of a take sorted by sound: one instrument per group, its
// samples in velocity layers and round robins.
namespace ventora
{
struct KitSample
{
    juce::File wav;          // a file the save just wrote
    int layer = 0, roundRobin = 0;
};

struct KitInstrument
{
    int key = 36;            // the MIDI key it answers to
    juce::String name;       // "Sound 3 (D1)"
    int layers = 1;          // velocity layers, softest first
    std::vector<KitSample> samples;
};

// Writes `archive` (BASE.h2drumkit): a gzip'd tar holding `kitName`/drumkit.xml and the WAV
// files. Returns an empty string on success, else what went wrong (nothing is left behind).
juce::String writeHydrogenKit (const juce::File& archive, const juce::String& kitName,
                               const std::vector<KitInstrument>& instruments);
} // namespace ventora
