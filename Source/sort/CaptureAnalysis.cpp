#include "sort/CaptureAnalysis.h"

namespace ventora
{
PitchEstimate estimatePitch (const juce::AudioBuffer<float>&, double) { return {}; }
TimbreFeatures describeTimbre (const juce::AudioBuffer<float>&, double) { return {}; }
} // namespace ventora
