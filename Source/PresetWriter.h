#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Instrument presets that play a saved grid: SFZ and DecentSampler. No GUI.
namespace ventora
{
// A WAV file that a save wrote, and its cell.
struct WrittenSample
{
    juce::String fileName; // relative to the preset's folder
    int velocityIndex = 0;
    int roundRobinIndex = 0;
    double seconds = 0.0; // its length
};

// One velocity range of the instrument: the written samples of one grid column, in
// round-robin order.
struct PresetLayer
{
    int loVel = 1, hiVel = 127;
    juce::StringArray files;
    double longestSeconds = 0.0;
};

// The occupied columns, quietest first, as velocity ranges that tile 1..127: range k of n
// covers 1 + floor(k * 127 / n) .. floor((k + 1) * 127 / n), so sizes differ by at most one.
std::vector<PresetLayer> presetLayers (const std::vector<WrittenSample>& samples);

// The SFZ text; empty with `error` set when a file name cannot be carried by the format.
juce::String makeSfz (const std::vector<PresetLayer>& layers, int rootKey, const juce::String& title, juce::String& error);
// The DecentSampler (.dspreset) XML text; empty with `error` set when a file name holds a
// character that XML 1.0 cannot carry (control characters, U+FFFE, U+FFFF, lone surrogates),
// or when the root key is outside the player's 1..127.
juce::String makeDecentSampler (const std::vector<PresetLayer>& layers, int rootKey, const juce::String& title, juce::String& error);
} // namespace ventora
