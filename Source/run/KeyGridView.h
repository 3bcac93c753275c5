#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The captures of one key of a note run, or of a live take sorted by pitch or sound: its velocity
// layers across, its round robins down, each cell with its peak; ‹ and › step through the keys
// captured so far, a click auditions. A sorted take's sound moves to another key from its name.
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
    juce::Rectangle<int> titleArea() const { return { 28, 0, getWidth() - 56, 18 }; }
    juce::String title() const;
    juce::String sortedSummary() const;
    void offerMove();

    OstrelautosamplerAudioProcessor& processor;
    juce::TextButton previousButton { "<" }, nextButton { ">" };
    std::vector<int> keys;
    int shownKey = -1;
    ventora::KeyGrid grid;
    bool sorted = false, movable = false;
    juce::String shownName, shownState;
    int keyedCount = 0, unpitchedCount = 0;
};
