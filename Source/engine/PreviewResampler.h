#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// A capture converted from the rate it was recorded at to the rate of the device it is about to
// play on, so that an audition keeps its pitch and length after a rate change. Runs on the
// message thread (it allocates); a copy of the source when the rates are equal or not positive.
juce::AudioBuffer<float> resampleForPreview (const juce::AudioBuffer<float>& source, double sourceRate, double targetRate);
