#pragma once

#include "PluginEditor.h"

#include <memory>
#include <vector>

using Processor = OstrelautosamplerAudioProcessor;
using Editor = OstrelautosamplerAudioProcessorEditor;

// A stereo processor prepared at 44.1 kHz, created as the standalone app's or as a plug-in's.
std::unique_ptr<Processor> makeEditorProcessor (bool standalone);

// One single-sample click followed by enough silence to end its capture, through processBlock.
void playClick (Processor&, float amplitude);

// Listens and plays one click per amplitude, so that each becomes a capture whose peak is
// that amplitude; listening is switched off afterwards and the input peak is taken.
void captureClicks (Processor&, const std::vector<float>& amplitudes);

// One block of constant input level through processBlock; returns the largest output sample.
float playBlock (Processor&, float level, int numSamples = 512);

// Reaches the editor's private state, so tests and tools can drive its timer and read its layout.
struct EditorTestAccess
{
    static void tick (Editor& e)                              { e.timerCallback(); }
    static void stopTimer (Editor& e)                         { e.stopTimer(); }
    static float meterLevel (const Editor& e)                 { return e.inputLevelDb; }
    static float& flash (Editor& e, int column, int row)      { return e.cellFlash[row * 12 + column]; }
    static float overlayAlpha (const Editor& e)               { return e.aboutOverlayAlpha; }
    static juce::Component& overlay (Editor& e)               { return e.aboutOverlay; }
    static void dropBackground (Editor& e)                    { e.backgroundImage = {}; }
    static juce::TextButton& listenButton (Editor& e)         { return e.listenButton; }
    static juce::TextButton& clearButton (Editor& e)          { return e.clearButton; }
    static juce::TextButton& saveButton (Editor& e)           { return e.saveButton; }
    static juce::TextButton& settingsButton (Editor& e)       { return e.settingsButton; }
    static juce::Slider& velocitySlider (Editor& e)           { return e.velocitySlider; }
    static juce::Slider& roundRobinSlider (Editor& e)         { return e.roundRobinSlider; }
    static juce::Slider& retriggerSlider (Editor& e)          { return e.retriggerSlider; }
    static juce::LookAndFeel& lookAndFeel (Editor& e)         { return e.headerLookAndFeel; }
    static SortBox& sortBox (Editor& e)                       { return e.sortBox; }
    static KeyGridView& sortedView (Editor& e)                { return e.sortedView; }
    static bool noticeShown (Editor& e)                       { return e.notice.isVisible(); }
    static bool anyStepperHovered (const Editor& e)
    {
        return e.velocityStepperHovered || e.roundRobinStepperHovered || e.retriggerStepperHovered;
    }

    struct Layout
    {
        juce::Rectangle<int> logo, panel, meter, matrix, velocity, roundRobin, retrigger;
    };
    static Layout layout (const Editor& e)
    {
        return { e.logoBounds, e.panelBounds, e.meterBounds, e.matrixBounds,
                 e.velocityStepperBounds, e.roundRobinStepperBounds, e.retriggerStepperBounds };
    }

    static void showSettings (Editor& e)                      { e.showStandaloneAudioSettings(); }
    static juce::Component* settingsPanel (Editor& e)         { return e.audioSettingsPanel.get(); }
    static juce::TextButton& runButton (Editor& e)            { return e.runButton; }
    static juce::Component* noteRunPanel (Editor& e)          { return e.noteRunPanel.get(); }
    static void openAbout (Editor& e)                         { e.openAboutOverlay(); }
    static bool aboutShown (const Editor& e)                  { return e.aboutOverlayShown; }

    static void finishSave (juce::Component::SafePointer<Editor> e, const juce::File& chosen) { Editor::finishSave (e, chosen); }

    // The press-and-hold repeat of a stepper: its timer, and one firing of it.
    static juce::TimedCallback& stepperRepeatTimer (Editor& e) { return e.stepperRepeatTimer; }
    static void fireStepperRepeat (Editor& e)                  { e.repeatStepperPress(); }
    static juce::String deviceNotice (const Editor& e)         { return e.currentDeviceNotice; }
    static Editor::NoticeComponent& notice (Editor& e)       { return e.notice; }
    static const juce::String& saveStatus (const Editor& e)   { return e.saveStatusText; }
};

// Centre of grid cell (column, row) and a point inside it clear of its border and text.
juce::Point<float> cellCentre (const Editor&, int column, int row);
juce::Point<float> cellCorner (const Editor&, int column, int row);
