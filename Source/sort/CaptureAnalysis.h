#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

// What a capture is, heard on the capture worker (never the audio thread): its pitch, and the
// shape of its sound whatever its level. Both come from Debian's libaubio.
namespace ventora
{
struct PitchEstimate
{
    bool pitched = false;    // false: no clear fundamental (a shaker, a noisy hit, too short)
    int key = -1;            // nearest MIDI key when pitched
    float cents = 0.0f;      // measured pitch minus the key, -50..50
    float confidence = 0.0f; // 0..1, how sure the tracker was over the steady part
};

// The fundamental over the capture's steady part.
PitchEstimate estimatePitch (const juce::AudioBuffer<float>& audio, double sampleRate);

// A fixed-length description of a sound's timbre, the same for a loud and a soft hit of it.
constexpr int timbreFeatureCount = 66;
constexpr int firstTimbreFeatureCount = 30; // what journals of older versions hold
using TimbreFeatures = std::array<float, timbreFeatureCount>;
TimbreFeatures describeTimbre (const juce::AudioBuffer<float>& audio, double sampleRate);
} // namespace ventora
