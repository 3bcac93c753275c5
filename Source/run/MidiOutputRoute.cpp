#include "run/MidiOutputRoute.h"
#include "PluginProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

void refreshMidiOutput (juce::StandalonePluginHolder& holder)
{
    auto* output = holder.deviceManager.getDefaultMidiOutput();
    holder.player.setMidiOutput (output);
    if (auto* processor = dynamic_cast<OstrelautosamplerAudioProcessor*> (holder.processor.get()))
    {
        if (output != nullptr)
            processor->setMidiOutputProblem ({});
        else if (juce::MidiOutput::getAvailableDevices().isEmpty())
            processor->setMidiOutputProblem ("No MIDI output on this system: a run needs one (on Linux, the ALSA sequencer)");
        else
            processor->setMidiOutputProblem ("No MIDI output chosen: pick one in SETTINGS");
    }
}
