#pragma once

// Signals and set-up shared by the engine and export benchmarks: everything runs at
// 48 kHz stereo, the way a typical interface feeds the app.

#include "PluginProcessor.h"

#include <cmath>
#include <cstdint>

namespace bench
{
constexpr double sampleRate = 48000.0;
constexpr int numChannels = 2;

// Deterministic noise in [-1, 1), so every run feeds the same input.
struct Noise
{
    std::uint32_t state = 0x9e3779b9u;
    float next() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return (float) (state >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
};

inline void prepare (OstrelautosamplerAudioProcessor& processor, int blockSize)
{
    processor.prepareToPlay (sampleRate, blockSize);
}

// Runs `signal` through processBlock in blocks, as the audio device would.
inline void feed (OstrelautosamplerAudioProcessor& processor, const juce::AudioBuffer<float>& signal, int blockSize)
{
    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < signal.getNumSamples(); pos += blockSize)
    {
        const int n = std::min (blockSize, signal.getNumSamples() - pos);
        block.setSize (numChannels, n, false, false, true);
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, signal, ch, pos, n);
        processor.processBlock (block, midi);
    }
    processor.waitForPendingCaptures();
}

// Adds a decaying tonal hit (a struck bar or plucked string) at `start`. It starts at full
// level in its first frame, as struck things do: the detector's rise and gap tests look
// for that jump. Tones above about 150 Hz keep its envelope from seeing a new rise every
// half period.
inline void addHit (juce::AudioBuffer<float>& signal, double startSeconds, float gain, double decaySeconds, double hz)
{
    const int start = (int) (startSeconds * sampleRate);
    const double twoPi = 2.0 * 3.14159265358979323846;
    for (int i = 0; start + i < signal.getNumSamples(); ++i)
    {
        const double t = i / sampleRate;
        const double envelope = gain * std::exp (-t / decaySeconds);
        if (envelope < 1.0e-5)
            break;
        const float l = (float) (envelope * std::cos (twoPi * hz * t));
        const float r = (float) (envelope * std::cos (twoPi * hz * 1.003 * t + 0.3));
        signal.addSample (0, start + i, l);
        signal.addSample (1, start + i, r);
    }
}

// A hit that the detector records for the full 5 s: a steady tone for 4.95 s, then a
// 0.3 s tail at 0.01 (above the silence level, below the onset level), then silence.
// The capture fills at 4.995 s and the tail cannot start another one.
inline juce::AudioBuffer<float> fiveSecondHit (float gain)
{
    const int toneLength = (int) (4.95 * sampleRate);
    const int tailLength = (int) (0.3 * sampleRate);
    juce::AudioBuffer<float> hit (numChannels, (int) (5.65 * sampleRate));
    hit.clear();
    const double w = 2.0 * 3.14159265358979323846 * 440.0 / sampleRate;
    for (int i = 0; i < toneLength + tailLength; ++i)
    {
        const float g = i < toneLength ? gain : 0.01f;
        hit.setSample (0, i, g * (float) std::cos (w * i));
        hit.setSample (1, i, g * (float) std::cos (w * i + 0.2));
    }
    return hit;
}

// Stores `count` captures of 5 s stereo each, at distinct loudness.
inline void storeFiveSecondCaptures (OstrelautosamplerAudioProcessor& processor, int count)
{
    processor.setListening (true);
    for (int i = 0; i < count; ++i)
        feed (processor, fiveSecondHit (0.2f + 0.7f * (float) ((i * 37) % 60) / 60.0f), 512);
}
} // namespace bench
