#pragma once

#include <juce_core/juce_core.h>

namespace juce { class StandalonePluginHolder; class AudioDeviceManager; }

namespace ventora
{
// Once the holder has opened the saved devices: when a saved device is missing (or on a first
// start), the framework takes the first device its type lists, which on PipeWire can be a
// monitor of an output. This opens the devices `chooseDevices` picks instead, and keeps the
// saved set-up in the settings file for when its devices come back.
void openChosenDevices (juce::StandalonePluginHolder&);

// Which devices were opened in place of missing saved ones, for the window; empty when none
// was replaced, or once other devices have been chosen since.
juce::String replacedDevicesNotice (const juce::AudioDeviceManager&);
} // namespace ventora
