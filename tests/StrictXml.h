#pragma once

#include <juce_core/juce_core.h>

// What a conforming XML 1.0 parser (expat) says of a file: empty when it is well-formed, else
// the parser's message and line. The framework's own parser accepts far more than players do.
juce::String strictXmlError (const juce::File& file);
