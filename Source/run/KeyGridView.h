#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The captures of one key of a note run: its velocity layers across, its round robins down,
// each cell with its peak; ‹ and › step through the keys captured so far, a click auditions.
class KeyGridView : public juce::Component
{
public:
    explicit KeyGridView (OstrelautosamplerAudioProcessor&);

    // Re-reads the take; keeps the key shown if it is still there, else shows the first.
    void refresh();
    int getShownKey() const noexcept { return shownKey; }
    void showKey (int key);
    void stepKey (int direction);
    juce::Rectangle<int> cellBounds (int layer, int roundRobin) const;

    static juce::String keyName (int key); // "C4 (60)": middle C is C4

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;

private:
    juce::Rectangle<int> gridArea() const;

    OstrelautosamplerAudioProcessor& processor;
    juce::TextButton previousButton { "<" }, nextButton { ">" };
    std::vector<int> keys;
    int shownKey = -1;
    ventora::KeyGrid grid;
};
