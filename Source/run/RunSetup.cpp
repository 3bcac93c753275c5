#include "run/RunSetup.h"

namespace ventora
{
void RunSetup::setSettings (const RunSettings& s)
{
    const std::lock_guard<std::mutex> guard (lock);
    settings = s;
}

RunSettings RunSetup::getSettings() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return settings;
}

void RunSetup::setLoudness (const LoudnessChoice& choice)
{
    const std::lock_guard<std::mutex> guard (lock);
    loudness = choice;
}

LoudnessChoice RunSetup::getLoudness() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return loudness;
}

void RunSetup::setMidiOutputProblem (const juce::String& why)
{
    const std::lock_guard<std::mutex> guard (lock);
    midiOutputProblem = why;
}

juce::String RunSetup::getMidiOutputProblem() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return midiOutputProblem;
}

juce::String RunSetup::whyNotStart (const RunSettings& s, const NoteRunEngine& engine) const
{
    if (const auto why = getMidiOutputProblem(); why.isNotEmpty())
        return why;
    if (const auto why = runSettingsProblem (s); why.isNotEmpty())
        return why;
    if (engine.isRunning())
        return "A run is under way";
    return {};
}
} // namespace ventora
