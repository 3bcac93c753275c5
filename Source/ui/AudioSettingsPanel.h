#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace juce { class StandalonePluginHolder; }

// The compact audio settings the standalone app draws over the editor: devices, input channel,
// rate, buffer size, MIDI output and input muting on the holder's device manager. `onClose` runs after OK or
// Cancel; the caller deletes the panel later, never from inside that call. `onMidiOutputChanged`
// runs whenever the panel changed the default MIDI output (a choice, or Cancel putting it back).
std::unique_ptr<juce::Component> createAudioSettingsPanel (juce::StandalonePluginHolder& holder,
                                                           std::function<void()> onClose,
                                                           std::function<void()> onMidiOutputChanged = {});

// The panel's look (dark and gold buttons, tick boxes and combo boxes), for other panels drawn
// over the editor the same way.
std::unique_ptr<juce::LookAndFeel> createPanelLookAndFeel();
// The dimmed band between the editor's header and its bottom strip, and its card.
juce::Rectangle<int> panelBandBounds (juce::Rectangle<int> editor);
void paintPanelCard (juce::Graphics&, juce::Rectangle<int> band);
