#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// The note run drawn over the editor in the settings panel's look: keys, step, velocities (a
// count spread evenly, or a list), round robins, note length, tail and gap; START and CANCEL;
// the progress; and the captures of one key at a time. `onClose` runs after CLOSE; the caller
// deletes the panel later, never from inside that call.
std::unique_ptr<juce::Component> createNoteRunPanel (OstrelautosamplerAudioProcessor&, std::function<void()> onClose);

// Reads a key as a MIDI number or a note name with middle C as C4 ("C1", "F#3", "Bb-1");
// -1 when it is neither.
int parseKey (const juce::String& text);
// A key's name as parseKey reads it: "C1", "F#3" ("-" outside 0..127).
juce::String formatKey (int key);
// "1 min 05 s" / "42 s"
juce::String formatTimeLeft (double seconds);
