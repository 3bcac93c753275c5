/*
 * Decides where a note run's MIDI goes in the standalone app, from the holder's device manager and
 * settings file, and keeps the holder's player and the processor's app sink in agreement. When
 * JACK MIDI is chosen, the player gets no output and the processor owns a JackMidiOutput.
 * Otherwise the processor has no sink and the player plays to the default MIDI output.
 * refreshMidiOutput also leaves the processor a problem text, which is empty once a route exists.
 */
#include "run/MidiOutputRoute.h"
#include "PluginProcessor.h"
#include "run/JackMidiOutput.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
// The settings key is written only while the choice is on, so a missing key means the default
// output.
constexpr const char* jackMidiKey = "jackMidiOutput";

OstrelautosamplerAudioProcessor* processorOf (juce::StandalonePluginHolder& holder)
{
    return dynamic_cast<OstrelautosamplerAudioProcessor*> (holder.processor.get());
}
} // namespace

// Matched by the device type's name, so only the framework's JACK type counts.
bool isAudioOnJack (juce::StandalonePluginHolder& holder)
{
    auto* device = holder.deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->getTypeName() == "JACK";
}

bool isJackMidiChosen (juce::StandalonePluginHolder& holder)
{
    return holder.settings != nullptr && holder.settings->getBoolValue (jackMidiKey, false);
}

void chooseJackMidi (juce::StandalonePluginHolder& holder, bool chosen)
{
    // Without a settings file the choice is neither kept nor read, so it stays off.
    if (holder.settings == nullptr)
        return;
    if (chosen)
        holder.settings->setValue (jackMidiKey, true);
    else
        holder.settings->removeValue (jackMidiKey);
}

ventora::JackMidiOutput* jackMidiOutputOf (juce::StandalonePluginHolder& holder)
{
    auto* processor = processorOf (holder);
    // Found by type: any sink that is not a JackMidiOutput gives nullptr.
    return processor != nullptr ? dynamic_cast<ventora::JackMidiOutput*> (processor->getAppMidiSink()) : nullptr;
}

juce::String jackMidiItemName (juce::StandalonePluginHolder& holder)
{
    auto* output = jackMidiOutputOf (holder);
    // Before a client is open, the name the port would get by default is shown; if the client name
    // is already taken, the real name differs.
    const auto port = output != nullptr ? output->getPortName()
                                        : juce::String (ventora::JackMidiOutput::defaultClientName) + ":" + ventora::JackMidiOutput::portShortName;
    return "JACK MIDI (" + port + ")";
}

void refreshMidiOutput (juce::StandalonePluginHolder& holder)
{
    auto* processor = processorOf (holder);

    if (isJackMidiChosen (holder))
    {
        holder.player.setMidiOutput (nullptr);
        if (processor == nullptr)
            return;
        if (! isAudioOnJack (holder))
        {
            processor->setAppMidiSink (nullptr);
            processor->setMidiOutputProblem ("The JACK MIDI output needs the audio device on JACK: choose one in SETTINGS");
            return;
        }
        // An open, live output is kept as it is; a dead one is dropped before a new client opens,
        // so two clients never overlap.
        if (auto* open = jackMidiOutputOf (holder); open == nullptr || ! open->isAlive())
        {
            processor->setAppMidiSink (nullptr); // a client of a server that went away closes first
            juce::String error;
            auto output = ventora::JackMidiOutput::open (error);
            if (output == nullptr)
            {
                processor->setMidiOutputProblem ("No JACK MIDI output: " + error);
                return;
            }
            processor->setAppMidiSink (std::move (output));
        }
        processor->setMidiOutputProblem ({}); // whether the port is connected is asked at START
        return;
    }

    if (processor != nullptr)
        processor->setAppMidiSink (nullptr);
    auto* output = holder.deviceManager.getDefaultMidiOutput();
    holder.player.setMidiOutput (output);
    if (processor != nullptr)
    {
        // With no output chosen, the text separates a system with no MIDI devices from one where
        // the user must pick; on JACK audio the pick message shows even when no devices are
        // listed.
        if (output != nullptr)
            processor->setMidiOutputProblem ({});
        else if (juce::MidiOutput::getAvailableDevices().isEmpty() && ! isAudioOnJack (holder))
            processor->setMidiOutputProblem ("No MIDI output on this system: a run needs one (on Linux, the ALSA sequencer)");
        else
            processor->setMidiOutputProblem ("No MIDI output chosen: pick one in SETTINGS");
    }
}
