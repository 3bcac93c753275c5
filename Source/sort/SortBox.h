#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The window's "sort by" choice for live takes: loudness (one sound), pitch, or sound with the
// number of groups found or given. It follows the processor (a host's state may change it) and
// hands a refused choice's reason to `onRefused`.
class SortBox : public juce::ComboBox
{
public:
    SortBox (OstrelautosamplerAudioProcessor&, std::function<void (const juce::String& why)> onRefused);

    // Shows the processor's choice; called by the editor's refresh.
    void refresh();

    static ventora::SortChoice choiceOfItem (int itemId);
    static int itemOfChoice (const ventora::SortChoice&);

private:
    void chosen();

    OstrelautosamplerAudioProcessor& processor;
    std::function<void (const juce::String&)> onRefused;
    ventora::SortChoice shown;
};
