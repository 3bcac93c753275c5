/*
 * At start, puts qualifying devices in place of saved ones that are gone (or on a first start),
 * brings back the saved rate and buffer size where it can, and keeps a notice of what it replaced.
 * openChosenDevices lists the current type's devices, lets chooseDevices decide, applies the
 * result, and records it in one static Replacement. For JACK, each client's ports are read first
 * through a short-lived probe client. replacedDevicesNotice returns that text only while the same
 * manager still has those devices open.
 */
#include "app/StartupDevices.h"
#include "app/DeviceChoice.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "run/JackLibrary.h"

#include <map>

namespace ventora
{
namespace
{
struct ClientPorts
{
    juce::StringArray outputs, inputs; // audio ports, short names
    bool physicalOutput = false, physicalInput = false;
};

#if VENTORA_HAS_JACK
// The audio ports of every JACK client, read through the JACK library (only asked once the
// framework has opened a JACK device, so the library is there).
bool readJackPorts (std::map<juce::String, ClientPorts>& clients)
{
    const auto& jack = JackLibrary::get();
    if (! jack.loaded)
        return false;
    jack_status_t status {};
    // JackNoStartServer keeps the probe from starting a server; a failed open leaves portsKnown
    // false, so devices are chosen without ports.
    auto* client = jack.clientOpen ("Ventora Sampler probe", JackNoStartServer, &status);
    if (client == nullptr)
        return false;
    for (const bool outputs : { true, false })
    {
        if (const char** names = jack.getPorts (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, outputs ? JackPortIsOutput : JackPortIsInput))
        {
            for (auto** n = names; *n != nullptr; ++n)
            {
                const juce::String full = juce::CharPointer_UTF8 (*n);
                // A full name "client:port" is split at its first colon: the client keys the map
                // and the short port name joins its list. The physical flags of all of a client's
                // ports are ORed together.
                auto& ports = clients[full.upToFirstOccurrenceOf (":", false, false)];
                const bool physical = (jack.portFlags (jack.portByName (client, *n)) & JackPortIsPhysical) != 0;
                (outputs ? ports.outputs : ports.inputs).add (full.fromFirstOccurrenceOf (":", false, false));
                (outputs ? ports.physicalOutput : ports.physicalInput) |= physical;
            }
            jack.free (names);
        }
    }
    jack.clientClose (client);
    return true;
}
#else
bool readJackPorts (std::map<juce::String, ClientPorts>&) { return false; }
#endif

DeviceListing listDevices (juce::AudioIODeviceType& type)
{
    DeviceListing listing;
    std::map<juce::String, ClientPorts> clients;
    // Ports are read only for the JACK type; any other type, or a failed read, leaves every device
    // without ports.
    listing.portsKnown = type.getTypeName() == "JACK" && readJackPorts (clients);

    for (const bool isInput : { true, false })
    {
        auto& devices = isInput ? listing.inputs : listing.outputs;
        for (const auto& name : type.getDeviceNames (isInput))
        {
            ListedDevice device { name, {}, false };
            if (const auto found = clients.find (name); found != clients.end())
            {
                // A device's ports are those on the side facing the app: an input device feeds the
                // app through its outputs.
                device.ports = isInput ? found->second.outputs : found->second.inputs;
                device.physical = isInput ? found->second.physicalOutput : found->second.physicalInput;
            }
            devices.push_back (device);
        }
    }
    listing.defaultInput = type.getDefaultDeviceIndex (true);
    listing.defaultOutput = type.getDefaultDeviceIndex (false);
    return listing;
}

// The settings file's set-up: its devices, and the rate and buffer size it asks for (0: none).
struct SavedSetup
{
    SavedDevices devices;
    double sampleRate = 0.0;
    int bufferSize = 0;
};

SavedSetup readSavedSetup (juce::StandalonePluginHolder& holder)
{
    SavedSetup saved;
    const auto xml = holder.settings != nullptr ? holder.settings->getXmlValue ("audioSetup") : nullptr;
    // A missing settings object, value or DEVICESETUP tag counts as no saved set-up, so present
    // stays false and the start is treated as a first one.
    if (xml == nullptr || ! xml->hasTagName ("DEVICESETUP"))
        return saved;
    auto& devices = saved.devices;
    devices.present = true;
    // A single audioDeviceName means the same device on both sides; otherwise each side is read
    // separately and either may be empty.
    if (const auto both = xml->getStringAttribute ("audioDeviceName"); both.isNotEmpty())
        devices.input = devices.output = both;
    else
    {
        devices.input = xml->getStringAttribute ("audioInputDeviceName");
        devices.output = xml->getStringAttribute ("audioOutputDeviceName");
    }
    // Absent attributes read as 0, meaning no rate or buffer size was asked for.
    saved.sampleRate = xml->getDoubleAttribute ("audioDeviceRate");
    saved.bufferSize = xml->getIntAttribute ("audioDeviceBufferSize");
    return saved;
}

// What `replacedDevicesNotice` reports, while the devices it names stay open.
struct Replacement
{
    const juce::AudioDeviceManager* manager = nullptr;
    juce::String type, input, output, text;
};

Replacement& lastReplacement()
{
    static Replacement replacement;
    return replacement;
}
} // namespace

void openChosenDevices (juce::StandalonePluginHolder& holder)
{
    auto& manager = holder.deviceManager;
    // Cleared first, so an early return leaves no notice from an earlier call.
    lastReplacement() = {};
    auto* type = manager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return;

    const auto savedSetup = readSavedSetup (holder);
    const auto& saved = savedSetup.devices;
    auto choice = chooseDevices (listDevices (*type), saved);
    // A first start counts as replacing even when nothing was missing, so the chosen devices and
    // saved rate are applied then too.
    const bool replacing = ! saved.present || choice.inputReplaced || choice.outputReplaced;
    if (! replacing)
        return; // the saved devices are there: what failed to open is the framework's to report

    const auto opened = manager.getAudioDeviceSetup();
    auto wanted = opened;
    // Channels go back to their defaults only when a device changes; otherwise the opened set-up's
    // channels stay.
    if (opened.inputDeviceName != choice.input || opened.outputDeviceName != choice.output)
    {
        wanted.inputDeviceName = choice.input;
        wanted.outputDeviceName = choice.output;
        wanted.useDefaultInputChannels = wanted.useDefaultOutputChannels = true;
    }
    // The framework's fallback forgets the saved rate and buffer size: a device that offers them
    // gets them back (an ALSA device would otherwise run at 44.1 kHz and PipeWire resample).
    if (auto* device = manager.getCurrentAudioDevice(); device != nullptr && wanted.inputDeviceName == opened.inputDeviceName
                                                        && wanted.outputDeviceName == opened.outputDeviceName)
    {
        // With the same devices still open, a saved value is taken only if the device lists it,
        // e.g. a saved 48000 only when 48000 is among its rates.
        if (device->getAvailableSampleRates().contains (savedSetup.sampleRate))
            wanted.sampleRate = savedSetup.sampleRate;
        if (device->getAvailableBufferSizes().contains (savedSetup.bufferSize))
            wanted.bufferSize = savedSetup.bufferSize;
    }
    else
    {
        // The devices change here, or none is open, so nothing can be asked what it offers: any
        // positive saved value is tried and setAudioDeviceSetup decides.
        if (savedSetup.sampleRate > 0.0)
            wanted.sampleRate = savedSetup.sampleRate;
        if (savedSetup.bufferSize > 0)
            wanted.bufferSize = savedSetup.bufferSize;
    }

    // Not as the user's choice: the settings file keeps the saved set-up.
    if (wanted != opened && manager.setAudioDeviceSetup (wanted, false).isNotEmpty())
        manager.setAudioDeviceSetup (opened, false);

    // Described as they are now open, whichever attempt held.
    const auto now = manager.getAudioDeviceSetup();
    // Only the names are overwritten; the replaced flags from chooseDevices still decide which
    // sides the text mentions.
    choice.input = now.inputDeviceName;
    choice.output = now.outputDeviceName;
    lastReplacement() = { &manager, manager.getCurrentAudioDeviceType(), now.inputDeviceName, now.outputDeviceName,
                          describeReplacedDevices (choice, saved) };
}

juce::String replacedDevicesNotice (const juce::AudioDeviceManager& manager)
{
    const auto& replacement = lastReplacement();
    // The notice belongs to one manager and is dropped once the type or either device name differs
    // from what was recorded, e.g. after the user picks another output.
    if (replacement.manager != &manager || replacement.text.isEmpty())
        return {};
    const auto setup = manager.getAudioDeviceSetup();
    if (manager.getCurrentAudioDeviceType() != replacement.type || setup.inputDeviceName != replacement.input
        || setup.outputDeviceName != replacement.output)
        return {};
    return replacement.text;
}
} // namespace ventora
