#include "export/HydrogenKit.h"

namespace ventora
{
juce::String writeHydrogenKit (const juce::File&, const juce::String&, const std::vector<KitInstrument>&) { return "not written"; }
} // namespace ventora
