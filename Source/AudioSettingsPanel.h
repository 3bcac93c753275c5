#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace juce { class StandalonePluginHolder; }

// The compact audio settings the standalone app draws over the editor: devices, input channel,
// rate, buffer size and input muting on the holder's device manager. `onClose` runs after OK or
// Cancel; the caller deletes the panel later, never from inside that call.
std::unique_ptr<juce::Component> createAudioSettingsPanel (juce::StandalonePluginHolder& holder,
                                                           std::function<void()> onClose);
