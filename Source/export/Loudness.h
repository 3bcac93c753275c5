#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>
#include <vector>

// How loud a save writes its samples. "As played" keeps every sample's level (the files keep
// their bytes); "instrument" gives every file of the save one gain, so the loudest sample peaks
// at -1 dBFS and the dynamics between layers and keys stay; "each sample" brings every sample to
// one loudness, and the presets then make velocity carry the dynamics.
namespace ventora
{
enum class LoudnessMode { asPlayed, instrument, eachSample };

struct LoudnessChoice
{
    LoudnessMode mode = LoudnessMode::asPlayed;
    double targetLufs = -16.0; // for eachSample

    bool operator== (const LoudnessChoice& o) const noexcept
    {
        return mode == o.mode && (mode != LoudnessMode::eachSample || juce::exactlyEqual (targetLufs, o.targetLufs));
    }
    bool operator!= (const LoudnessChoice& o) const noexcept { return ! (*this == o); }
};

constexpr double instrumentPeakDb = -1.0;
constexpr double quietestTargetLufs = -60.0, loudestTargetLufs = 0.0;

// "as-played", "instrument", "lufs:-16"; and back, false for anything else.
juce::String formatLoudness (const LoudnessChoice&);
bool parseLoudness (const juce::String& text, LoudnessChoice& choice);

// EBU R128 loudness in LUFS, measured with libebur128: gated integrated loudness over a sample
// of at least 400 ms, else the ungated loudness of its whole length (a short hit has no
// 400 ms block to gate). -inf for silence.
double measureLoudness (const juce::AudioBuffer<float>& audio, double sampleRate);

// One sample of a save, as the gains need it: its audio (or how to read it) and its peak when
// known (negative: measured from the audio).
struct LoudnessInput
{
    std::function<std::shared_ptr<const juce::AudioBuffer<float>>()> audio;
    double sampleRate = 48000.0;
    float peak = -1.0f;
};

// The gain each sample is written with: exactly 1 for "as played" and for silence.
std::vector<float> loudnessGains (const std::vector<LoudnessInput>& samples, const LoudnessChoice&);
} // namespace ventora
