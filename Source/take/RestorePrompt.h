#pragma once

#include "PluginEditor.h"

// The standalone app's question at start: a session that ended before its captures were saved
// (a crash, a killed process, a power cut) can be put back into the grid as it was.
namespace ventora
{
// Removes old and finished sessions, and asks over the editor when one holds unsaved captures.
// Returns whether it asked.
bool offerSessionRestore (OstrelautosamplerAudioProcessorEditor& editor, OstrelautosamplerAudioProcessor& processor);

juce::String restoreQuestion (int captures);
} // namespace ventora
