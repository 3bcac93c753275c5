#pragma once

#include <juce_core/juce_core.h>

namespace juce { class StandalonePluginHolder; }
namespace ventora { class JackMidiOutput; }

// The standalone app's road for a note run's notes: the device manager's default MIDI output
// through the holder's player, or, when the audio device is JACK and it was chosen, a JACK MIDI
// port fed by the processor's blocks. Tells the processor whether a run has somewhere to play,
// and if not, why. At start and whenever the settings panel changed the output or the device.
void refreshMidiOutput (juce::StandalonePluginHolder& holder);

// The JACK MIDI output as a choice, kept in the settings file (message thread).
bool isAudioOnJack (juce::StandalonePluginHolder& holder);
bool isJackMidiChosen (juce::StandalonePluginHolder& holder);
void chooseJackMidi (juce::StandalonePluginHolder& holder, bool chosen);
// The open JACK MIDI output, if any; and the item the settings list shows for it.
ventora::JackMidiOutput* jackMidiOutputOf (juce::StandalonePluginHolder& holder);
juce::String jackMidiItemName (juce::StandalonePluginHolder& holder);
