#include "export/Loudness.h"

#include <ebur128.h>

#include <cmath>
#include <limits>

namespace ventora
{
juce::String formatLoudness (const LoudnessChoice& c)
{
    switch (c.mode)
    {
        case LoudnessMode::instrument: return "instrument";
        case LoudnessMode::eachSample: return "lufs:" + juce::String (c.targetLufs, 1).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
        case LoudnessMode::asPlayed:   break;
    }
    return "as-played";
}

bool parseLoudness (const juce::String& text, LoudnessChoice& choice)
{
    const auto t = text.trim().toLowerCase();
    if (t == "as-played" || t == "instrument")
    {
        choice = { t == "instrument" ? LoudnessMode::instrument : LoudnessMode::asPlayed };
        return true;
    }
    if (! t.startsWith ("lufs:"))
        return false;
    const auto number = t.fromFirstOccurrenceOf (":", false, false);
    if (number.isEmpty() || ! number.containsOnly ("-+.0123456789"))
        return false;
    const double target = number.getDoubleValue();
    if (! (target >= quietestTargetLufs && target <= loudestTargetLufs))
        return false;
    choice = { LoudnessMode::eachSample, target };
    return true;
}

double measureLoudness (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const int channels = audio.getNumChannels(), length = audio.getNumSamples();
    const auto silence = -std::numeric_limits<double>::infinity();
    if (channels < 1 || length < 1 || ! (sampleRate > 0.0))
        return silence;
    const auto ms = (unsigned long) std::ceil (1000.0 * length / sampleRate);
    auto* state = ebur128_init ((unsigned) channels, (unsigned long) std::lround (sampleRate), EBUR128_MODE_I);
    if (state == nullptr)
        return silence;
    double loudness = silence;
    const bool windowed = ms < 400;
    if (! windowed || ebur128_set_max_window (state, ms) == EBUR128_SUCCESS)
    {
        // libebur128 takes interleaved frames.
        constexpr int chunk = 4096;
        std::vector<float> frames ((size_t) (chunk * channels));
        bool ok = true;
        for (int start = 0; ok && start < length; start += chunk)
        {
            const int n = std::min (chunk, length - start);
            for (int i = 0; i < n; ++i)
                for (int ch = 0; ch < channels; ++ch)
                    frames[(size_t) (i * channels + ch)] = audio.getSample (ch, start + i);
            ok = ebur128_add_frames_float (state, frames.data(), (size_t) n) == EBUR128_SUCCESS;
        }
        if (ok)
        {
            if (windowed)
                ebur128_loudness_window (state, ms, &loudness);
            else
                ebur128_loudness_global (state, &loudness);
        }
    }
    ebur128_destroy (&state);
    return std::isfinite (loudness) ? loudness : silence;
}

std::vector<float> loudnessGains (const std::vector<LoudnessInput>& samples, const LoudnessChoice& choice)
{
    std::vector<float> gains (samples.size(), 1.0f);
    if (choice.mode == LoudnessMode::asPlayed)
        return gains;

    if (choice.mode == LoudnessMode::instrument)
    {
        float loudest = 0.0f;
        for (const auto& s : samples)
        {
            float peak = s.peak;
            if (peak < 0.0f)
                if (const auto audio = s.audio ? s.audio() : nullptr)
                    peak = audio->getMagnitude (0, audio->getNumSamples());
            loudest = std::max (loudest, peak);
        }
        if (loudest > 0.0f)
            std::fill (gains.begin(), gains.end(), (float) (juce::Decibels::decibelsToGain (instrumentPeakDb) / loudest));
        return gains;
    }

    // A sample that would clip on its way to the loudness stops with its peak at -1 dBFS.
    const auto ceiling = juce::Decibels::decibelsToGain (instrumentPeakDb);
    for (size_t i = 0; i < samples.size(); ++i)
        if (const auto audio = samples[i].audio ? samples[i].audio() : nullptr)
            if (const double lufs = measureLoudness (*audio, samples[i].sampleRate); std::isfinite (lufs))
            {
                const float peak = audio->getMagnitude (0, audio->getNumSamples());
                const double gain = juce::Decibels::decibelsToGain (choice.targetLufs - lufs, -1000.0);
                gains[i] = (float) (peak > 0.0f ? std::min (gain, ceiling / peak) : gain);
            }
    return gains;
}
} // namespace ventora
