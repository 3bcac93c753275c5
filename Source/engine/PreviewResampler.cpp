#include "engine/PreviewResampler.h"

#include <cmath>
#include <vector>

juce::AudioBuffer<float> resampleForPreview (const juce::AudioBuffer<float>& source, double sourceRate, double targetRate)
{
    juce::AudioBuffer<float> result;
    const int numChannels = source.getNumChannels(), numSamples = source.getNumSamples();
    if (juce::exactlyEqual (sourceRate, targetRate) || sourceRate <= 0.0 || targetRate <= 0.0 || numChannels == 0 || numSamples == 0)
    {
        result.makeCopyOf (source);
        return result;
    }

    const double speedRatio = sourceRate / targetRate; // input samples per output sample
    const int outputLength = std::max (1, (int) std::lround ((double) numSamples / speedRatio));
    result.setSize (numChannels, outputLength);

    // The sinc filter answers `latency` input samples late: those are pushed first, so that
    // output sample n lies at input position n x speedRatio. The zeros behind the source let the
    // filter's tail ring out instead of reading past the end.
    const int latency = (int) juce::WindowedSincInterpolator::getBaseLatency();
    const int paddedLength = numSamples + 2 * latency + (int) std::ceil (speedRatio) + 2;
    std::vector<float> padded ((size_t) paddedLength), primingOutput ((size_t) latency);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        std::fill (padded.begin(), padded.end(), 0.0f);
        std::copy (source.getReadPointer (ch), source.getReadPointer (ch) + numSamples, padded.begin());

        juce::WindowedSincInterpolator interpolator;
        interpolator.process (1.0, padded.data(), primingOutput.data(), latency);
        interpolator.process (speedRatio, padded.data() + latency, result.getWritePointer (ch), outputLength,
                              paddedLength - latency, 0);
    }
    return result;
}
