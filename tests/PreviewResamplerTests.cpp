#include "engine/PreviewResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
juce::AudioBuffer<float> tone (int channels, double rate, double frequency, double seconds)
{
    juce::AudioBuffer<float> b (channels, (int) std::lround (rate * seconds));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, (ch == 0 ? 0.8f : -0.4f) * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / rate));
    return b;
}

// Mean distance between rising zero crossings over the middle half, in samples.
double measuredPeriod (const juce::AudioBuffer<float>& b, int channel)
{
    const auto* x = b.getReadPointer (channel);
    const int from = b.getNumSamples() / 4, to = 3 * b.getNumSamples() / 4;
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = from; i < to; ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double at = (i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings > 1 ? (last - first) / (crossings - 1) : 0.0;
}
} // namespace

TEST (PreviewResampler, KeepsLengthInSecondsPitchAndLevel)
{
    struct Case { double from, to; };
    for (const auto c : { Case { 44100, 48000 }, Case { 48000, 44100 }, Case { 96000, 44100 }, Case { 22050, 48000 } })
    {
        SCOPED_TRACE (juce::String (c.from) + " -> " + juce::String (c.to));
        const double frequency = 441.0, seconds = 0.5;
        const auto source = tone (2, c.from, frequency, seconds);
        const auto out = resampleForPreview (source, c.from, c.to);

        ASSERT_EQ (out.getNumChannels(), 2);
        EXPECT_EQ (out.getNumSamples(), (int) std::lround (c.to * seconds));
        EXPECT_NEAR (measuredPeriod (out, 0), c.to / frequency, 0.01);
        EXPECT_NEAR (measuredPeriod (out, 1), c.to / frequency, 0.01);

        // Each channel keeps its own level, away from the ends where the filter rings in and out.
        const int middle = out.getNumSamples() / 4, span = out.getNumSamples() / 2;
        EXPECT_NEAR (out.getMagnitude (0, middle, span), 0.8f, 0.01f);
        EXPECT_NEAR (out.getMagnitude (1, middle, span), 0.4f, 0.01f);
    }
}

TEST (PreviewResampler, StartsOnTheSourcesFirstSample)
{
    // A lone impulse at sample 1000 of 44.1 kHz lands at 1000 x 48000 / 44100 of the output.
    juce::AudioBuffer<float> impulse (1, 4410);
    impulse.clear();
    impulse.setSample (0, 1000, 1.0f);
    const auto out = resampleForPreview (impulse, 44100.0, 48000.0);
    const auto* x = out.getReadPointer (0);
    const auto peakAt = std::max_element (x, x + out.getNumSamples()) - x;
    EXPECT_NEAR ((double) peakAt, 1000.0 * 48000.0 / 44100.0, 1.0);
}

TEST (PreviewResampler, EqualOrUnknownRatesGiveACopy)
{
    const auto source = tone (2, 44100, 441, 0.01);
    for (auto [from, to] : { std::pair { 44100.0, 44100.0 }, { 0.0, 48000.0 }, { 44100.0, 0.0 } })
    {
        const auto out = resampleForPreview (source, from, to);
        ASSERT_EQ (out.getNumSamples(), source.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE (std::equal (source.getReadPointer (ch), source.getReadPointer (ch) + source.getNumSamples(), out.getReadPointer (ch)));
    }
    EXPECT_EQ (resampleForPreview ({}, 44100.0, 48000.0).getNumSamples(), 0);

    // A one-sample capture still gives something to play.
    juce::AudioBuffer<float> one (1, 1);
    one.setSample (0, 0, 0.5f);
    EXPECT_EQ (resampleForPreview (one, 96000.0, 44100.0).getNumSamples(), 1);
}
