#pragma once

namespace juce { class StandalonePluginHolder; }

// The standalone app's road for a note run's notes: points the holder's player at the device
// manager's default MIDI output, and tells the processor whether a run has somewhere to play,
// and if not, why. At start and whenever the settings panel changed the output.
void refreshMidiOutput (juce::StandalonePluginHolder& holder);
