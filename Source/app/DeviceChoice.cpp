/*
 * Picks the input and output device names at start from a listing and the saved set-up, and words
 * the notice shown when a saved device was missing. Each side takes the same path: a saved name is
 * kept if it is listed. Otherwise the default index is used, else the first listed device that
 * qualifies, and monitors never qualify.
 */
#include "app/DeviceChoice.h"

namespace ventora
{
namespace
{
bool anyPortStartsWith (const ListedDevice& device, const char* prefix)
{
    for (const auto& port : device.ports)
        if (port.startsWithIgnoreCase (prefix))
            return true;
    return false;
}

// Without known ports every non-monitor qualifies. With them, a device needs a hardware port or a
// port whose name starts with "capture" (input) or "playback" (output), which leaves out
// applications' ports.
bool qualifies (const ListedDevice& device, bool isInput, bool portsKnown)
{
    if (isInput && isMonitorSource (device, portsKnown))
        return false;
    if (! portsKnown)
        return true;
    return device.physical || anyPortStartsWith (device, isInput ? "capture" : "playback");
}

// The framework matches saved names this way too.
const ListedDevice* findListed (const std::vector<ListedDevice>& devices, const juce::String& name)
{
    for (const auto& device : devices)
        if (device.name.trim().equalsIgnoreCase (name.trim()))
            return &device;
    return nullptr;
}

juce::String chooseSide (const std::vector<ListedDevice>& devices, int defaultIndex, bool isInput, bool portsKnown)
{
    if (juce::isPositiveAndBelow (defaultIndex, (int) devices.size()) && qualifies (devices[(size_t) defaultIndex], isInput, portsKnown))
        return devices[(size_t) defaultIndex].name;
    for (const auto& device : devices)
        if (qualifies (device, isInput, portsKnown))
            return device.name;
    return {};
}
} // namespace

bool isMonitorSource (const ListedDevice& device, bool portsKnown)
{
    if (device.name.trim().startsWithIgnoreCase ("Monitor of "))
        return true;
    // An empty port list is not a monitor; without this the loop below would return true with
    // nothing checked.
    if (! portsKnown || device.ports.isEmpty())
        return false;
    for (const auto& port : device.ports)
        if (! port.startsWithIgnoreCase ("monitor_"))
            return false;
    return true;
}

DeviceChoice chooseDevices (const DeviceListing& listing, const SavedDevices& saved)
{
    DeviceChoice choice;
    for (const bool isInput : { true, false })
    {
        const auto& devices = isInput ? listing.inputs : listing.outputs;
        const auto& savedName = isInput ? saved.input : saved.output;
        auto& chosen = isInput ? choice.input : choice.output;
        auto& replaced = isInput ? choice.inputReplaced : choice.outputReplaced;

        // A saved empty name is a chosen none: that side stays empty and is not marked replaced.
        if (saved.present && savedName.trim().isEmpty())
            continue; // "none" was chosen and saved
        if (saved.present)
        {
            if (const auto* device = findListed (devices, savedName))
            {
                chosen = device->name;
                continue;
            }
            // Only a saved name that is not listed marks the side replaced; a first start reaches
            // the choice below without it.
            replaced = true;
        }
        chosen = chooseSide (devices, isInput ? listing.defaultInput : listing.defaultOutput, isInput, listing.portsKnown);
    }
    return choice;
}

juce::String describeReplacedDevices (const DeviceChoice& choice, const SavedDevices& saved)
{
    const auto opened = [] (const juce::String& name) { return name.isEmpty() ? juce::String ("none") : name; };
    const auto notFound = [] (const juce::String& name) { return " (saved '" + name + "' not found)"; };

    // When both sides lost the same saved name (matched trimmed and case-blind, as findListed
    // does), it is reported once. For example, "Input and output: none (saved 'system' not found)"
    // when neither side found a device.
    if (choice.inputReplaced && choice.outputReplaced && saved.input.trim().equalsIgnoreCase (saved.output.trim()))
    {
        if (choice.input == choice.output)
            return "Input and output: " + opened (choice.input) + notFound (saved.input);
        return "Input: " + opened (choice.input) + ", output: " + opened (choice.output) + notFound (saved.input);
    }

    juce::StringArray parts;
    if (choice.inputReplaced)
        parts.add ("Input: " + opened (choice.input) + notFound (saved.input));
    if (choice.outputReplaced)
        parts.add ("Output: " + opened (choice.output) + notFound (saved.output));
    return parts.joinIntoString ("; ");
}
} // namespace ventora
