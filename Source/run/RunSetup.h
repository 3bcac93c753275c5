#pragma once

#include "export/Loudness.h"
#include "run/NoteRun.h"

#include <mutex>

// What a note run starts from: the run panel's last settings, kept with the plug-in's state,
// and whether its notes have somewhere to go. Beside them, the panel's choice of how loud a save
// writes its samples. The standalone app says when it has no MIDI
// output, and why; a plug-in's host routes them. Message thread and the state's thread, never
// the audio thread.
namespace ventora
{
class RunSetup
{
public:
    void setSettings (const RunSettings&);
    RunSettings getSettings() const;

    void setLoudness (const LoudnessChoice&);
    LoudnessChoice getLoudness() const;

    void setMidiOutputProblem (const juce::String& why);
    juce::String getMidiOutputProblem() const;

    // Why a run with these settings cannot start on this engine now; empty when it can.
    juce::String whyNotStart (const RunSettings&, const NoteRunEngine&) const;

private:
    mutable std::mutex lock;
    RunSettings settings;
    LoudnessChoice loudness;
    juce::String midiOutputProblem;
};
} // namespace ventora
