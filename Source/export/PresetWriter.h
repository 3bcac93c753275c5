#pragma once

#include "export/LoopPoints.h"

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
    int key = -1;         // the MIDI key a run played for it; -1 for a live take
    LoopPoints loop {};   // frames; a sustained note's loop
    double releaseSeconds = 0.0; // with a loop: what follows it, the release played after key-up
    int tuneCents = 0;   // the correction of its measured pitch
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
// `velocityTracksLevel`: the samples were brought to one loudness, so velocity sets the level too.
juce::String makeSfz (const std::vector<PresetLayer>& layers, int rootKey, const juce::String& title, juce::String& error,
                      bool velocityTracksLevel = false);
// The DecentSampler (.dspreset) XML text; empty with `error` set when a file name holds a
// character that XML 1.0 cannot carry (control characters, U+FFFE, U+FFFF, lone surrogates),
// or when the root key is outside the player's 1..127.
juce::String makeDecentSampler (const std::vector<PresetLayer>& layers, int rootKey, const juce::String& title, juce::String& error,
                                bool velocityTracksLevel = false);

// Shared by the instrument presets (InstrumentPresets.cpp).
// Why SFZ cannot carry `name` as a sample path, empty when it can.
juce::String sfzNameProblem (const juce::String& name);
// Why XML cannot carry `name`, empty when it can.
juce::String xmlNameProblem (const juce::String& name);
// `text` with what XML cannot hold replaced by spaces, for titles and comments.
juce::String presetTitle (const juce::String& text);
// Attack, decay, sustain and release on a DecentSampler group so that a note-off does not cut
// a sample of up to `longestSeconds`.
void setOneShotEnvelope (juce::XmlElement& group, double longestSeconds);
// Appends one <region> line per file, in round-robin order; false with `error` set when SFZ
// cannot carry a name. A file with a loop in `loops` (same order; may be empty) loops while its
// key is held, then plays on to its end. `tunes` (cents, same order; may be empty) tunes each.
bool appendSfzRegions (juce::String& text, const juce::StringArray& files, juce::String& error,
                       const std::vector<LoopPoints>& loops = {}, const std::vector<int>& tunes = {});
// Adds one <sample> per file to a DecentSampler group, in round-robin order, with its loop if
// `loops` (same order; may be empty) holds one.
struct SampleKeys { int root = 60, lo = 0, hi = 127; };
void addDecentSamplerSamples (juce::XmlElement& group, const juce::StringArray& files, SampleKeys keys, int loVel, int hiVel,
                              const std::vector<LoopPoints>& loops = {}, const std::vector<int>& tunes = {});
// Attack, decay, sustain and release on a DecentSampler group whose samples loop: the note
// sustains while held and releases at key-up over `releaseSeconds`.
void setLoopedEnvelope (juce::XmlElement& group, double releaseSeconds);
// The release a looped region gets at key-up in an SFZ player: long against the recorded
// release that follows the loop, so the player barely dims it.
double loopedReleaseSeconds (double recordedReleaseSeconds);
} // namespace ventora
