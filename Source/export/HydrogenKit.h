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

// Hydrogen drops the layers of an instrument past this many when it loads a kit (its default
// "maxLayers" preference).
constexpr int hydrogenMaxLayers = 16;

// Writes `archive` (BASE.h2drumkit): a gzip'd tar holding `kitName`/drumkit.xml and the WAV
// files. Returns an empty string on success, else what went wrong (nothing is left behind).
//
// Hydrogen plays MIDI note 36 + i on its i-th instrument, so the instrument of key k sits at
// position k - 36, with silent instruments filling the keys no group has; keys below 36 follow
// the highest key (Hydrogen reaches them through each instrument's MIDI note, its "use output
// note as input note" setting). The velocity layers that have samples tile 0..1 evenly, softest
// first, as in the SFZ of the same save; a layer's round robins share its range and alternate
// in order. An instrument keeps at most 16 layers in all: round robins past that are left out.
// `velocityTracksLevel`: the samples were brought to one loudness, so velocity sets the level too.
juce::String writeHydrogenKit (const juce::File& archive, const juce::String& kitName,
                               const std::vector<KitInstrument>& instruments, bool velocityTracksLevel = false);
} // namespace ventora
