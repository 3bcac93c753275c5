#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ventora
{
// One device of a type's list, as the framework names it. For JACK a device is a client, and
// `ports` holds the short names of its audio ports on the side in question (its outputs for an
// input device); other types give no ports.
struct ListedDevice
{
    juce::String name;
    juce::StringArray ports;
    bool physical = false; // any of those ports is a hardware port
};

struct DeviceListing
{
    std::vector<ListedDevice> inputs, outputs;
    int defaultInput = 0, defaultOutput = 0; // the type's default devices (indices)
    bool portsKnown = false;                 // JACK: the ports above are filled in
};

// The set-up in the settings file. `present` is false when there is none (a first start).
struct SavedDevices
{
    bool present = false;
    juce::String input, output;
};

struct DeviceChoice
{
    juce::String input, output; // empty: none opened
    bool inputReplaced = false, outputReplaced = false; // a saved device was not listed
};

// A monitor: what a sink plays, offered back as a source (PipeWire's JACK ports `monitor_FL`,
// PulseAudio's "Monitor of ..." sources). Recording it would record the app's own output.
bool isMonitorSource (const ListedDevice&, bool portsKnown);

// The devices to open. A saved device that is listed is kept, and a saved "none" too. In place
// of a missing one (or on a first start): the type's default device, else the first listed, that
// is a real capture source (input) or playback sink (output); never a monitor. With JACK's ports
// known, a source must have capture ports and a sink playback ports: an application's ports are
// never taken. When nothing qualifies, that side opens no device.
DeviceChoice chooseDevices (const DeviceListing&, const SavedDevices&);

// What the window says when the choice replaced a saved device, e.g.
// "Input: Null Source (saved 'system' not found)"; empty when nothing was replaced.
juce::String describeReplacedDevices (const DeviceChoice&, const SavedDevices&);
} // namespace ventora
