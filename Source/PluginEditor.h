#pragma once

#include "PluginProcessor.h"
#include "run/KeyGridView.h"
#include "sort/SortBox.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

class OstrelautosamplerAudioProcessorEditor : public juce::AudioProcessorEditor,
                                              private juce::Timer
{
public:
    explicit OstrelautosamplerAudioProcessorEditor (OstrelautosamplerAudioProcessor&);
    ~OstrelautosamplerAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    // The level written in a grid cell: dBFS with one decimal, "+" above 0, within -60..+12.
    static juce::String formatPeakText (float peak);

    // Asks over the panel whether to quit and lose captures that were never saved; `onQuit`
    // runs only when the user answers Quit. Used by the standalone app's quit and close.
    void askBeforeDiscarding (int unsavedCaptures, std::function<void()> onQuit);
    // Any other question or message of the app, on the same card.
    void showNotice (const juce::String& title, const juce::String& body, const juce::StringArray& buttonTexts,
                     std::function<void (const juce::String& chosen)> onChoice);

    //==============================================================================
    // Draws every control from the appearance properties the editor sets on it.
    class HeaderControlLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool isMouseOver, bool isButtonDown) override;
        juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
        void drawButtonText (juce::Graphics&, juce::TextButton&, bool isMouseOver, bool isButtonDown) override;
        void drawLabel (juce::Graphics&, juce::Label&) override;
        juce::Font getLabelFont (juce::Label&) override;
    };

    // The card that fades in over the panel when the logo is clicked.
    class AboutOverlayComponent : public juce::Component
    {
    public:
        explicit AboutOverlayComponent (OstrelautosamplerAudioProcessorEditor& ownerEditor) : owner (ownerEditor) {}

        void mouseDown (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;

    private:
        OstrelautosamplerAudioProcessorEditor& owner;
    };

    // A card over the panel, in the panel's look, that asks or tells something and waits for
    // one of its buttons; it never blocks the audio thread or the refresh timer.
    class NoticeComponent : public juce::Component
    {
    public:
        explicit NoticeComponent (OstrelautosamplerAudioProcessorEditor& ownerEditor) : owner (ownerEditor) {}

        void show (const juce::String& title, const juce::String& body, const juce::StringArray& buttonTexts,
                   std::function<void (const juce::String& chosen)> onChoice);
        void dismiss();
        bool isShowing() const noexcept             { return ! buttons.isEmpty(); }
        const juce::String& getTitle() const noexcept { return title; }
        const juce::String& getBody() const noexcept  { return body; }
        juce::TextButton* findButton (const juce::String& text) const;

        void paint (juce::Graphics&) override;
        void resized() override;

    private:
        juce::Rectangle<int> cardBounds() const;

        OstrelautosamplerAudioProcessorEditor& owner;
        juce::String title, body;
        juce::OwnedArray<juce::TextButton> buttons;
        std::function<void (const juce::String&)> onChoice;
    };

private:
    friend struct EditorTestAccess;

    void timerCallback() override;

    void configureButton (juce::TextButton&);
    void configureStepper (juce::Slider&, juce::Label&, const juce::String& caption);
    void applyOutlinedStyle (juce::TextButton&);
    void toggleListening();
    void clearCaptures();
    void matrixDimensionsChanged();
    void retriggerChanged();

    void updateControlState();
    void showSetting (juce::Slider&, juce::Rectangle<int> panel, int value, int& seen);
    void updateMeterLevel (float peak);
    void updateAboutOverlay();
    void openAboutOverlay();

    void paintBackground (juce::Graphics&) const;
    void paintFallbackBands (juce::Graphics&) const;
    const juce::Image& backgroundForScale (float scale) const;
    void paintMeter (juce::Graphics&) const;
    void paintGrid (juce::Graphics&) const;
    static void drawStepperPanel (juce::Graphics&, juce::Rectangle<int> bounds, const juce::String& label,
                                  int value, bool highlighted);

    void updateManualControlHover (juce::Point<float>);
    void clearManualControlHover();
    void repaintHoverArea();
    bool previewMatrixCellAt (juce::Point<float>, bool isClick);
    bool handleStepperClick (juce::Point<float>, juce::Rectangle<int> panel, juce::Slider&);
    juce::Slider* stepperAt (juce::Point<float>, juce::Rectangle<int>& panel);
    bool stepSlider (juce::Slider&, int steps);
    void repeatStepperPress();
    void dragStepper (juce::Point<float>);
    void endStepperGesture();
    static int stepperRepeatInterval (int repeatsDone);
    void repaintClipped (juce::Rectangle<int> area);
    void repaintChangedParts();
    juce::Rectangle<int> cellRepaintArea (int column, int row) const;

    juce::String deviceNotice() const;
    juce::Rectangle<int> deviceNoticeBounds() const;

    void beginSave();
    static void finishSave (juce::Component::SafePointer<OstrelautosamplerAudioProcessorEditor>, const juce::File& chosen);
    void runSave (const juce::File& folder, const juce::String& baseName);
    void showSaveOutcome (const juce::File& folder, const ventora::ExportResult&);
    void updateSaveStatus();
    void paintSaveStatus (juce::Graphics&) const;

    void showStandaloneAudioSettings();
    void closeStandaloneAudioSettings();
    void showNoteRunPanel();
    void closeNoteRunPanel();

    //==============================================================================
    OstrelautosamplerAudioProcessor& audioProcessor;

    AboutOverlayComponent aboutOverlay { *this };
    juce::TextButton listenButton { "LISTEN" }, clearButton { "CLEAR" }, saveButton { "SAVE" }, settingsButton { "SETTINGS" }, runButton { "RUN" };
    juce::Slider velocitySlider, roundRobinSlider, retriggerSlider;
    juce::Label velocityLabel, roundRobinLabel, retriggerLabel;

    juce::Rectangle<int> matrixBounds, panelBounds, meterBounds, logoBounds,
                         velocityStepperBounds, roundRobinStepperBounds, retriggerStepperBounds;

    HeaderControlLookAndFeel headerLookAndFeel;
    NoticeComponent notice { *this }; // after the look-and-feel its buttons use
    juce::Image backgroundImage;
    mutable juce::Image scaledBackground;
    std::unique_ptr<juce::Drawable> logoDrawable;
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::unique_ptr<juce::Component> audioSettingsPanel, noteRunPanel;
    // A live take sorted by pitch or sound shows key by key where the grid is.
    SortBox sortBox { audioProcessor, [this] (const juce::String& why) { notice.show ("Sort by", why, { "OK" }, nullptr); } };
    KeyGridView sortedView { audioProcessor };
    void updateSortedView();

    float inputLevelDb = -60.0f;
    float aboutOverlayAlpha = 0.0f;
    int meterHoldTicks = 0;
    int seenSettings[3] { -1, -1, -1 }; // the processor's grid size and retrigger time last shown
    int lastPreviewedColumn = -1, lastPreviewedRow = -1;
    bool aboutOverlayShown = false;
    bool velocityStepperHovered = false, roundRobinStepperHovered = false, retriggerStepperHovered = false;
    float cellFlash[OstrelautosamplerAudioProcessor::matrixSize] {};

    // A press on a stepper panel: the step it made, its repeats while held, or a vertical drag.
    struct StepperGesture
    {
        juce::Slider* slider = nullptr;
        juce::Rectangle<int> panel;
        int direction = 0, repeatsDone = 0;
        bool dragging = false;
        float dragOriginY = 0.0f;
        int dragBaseValue = 0;
    };
    StepperGesture stepperGesture;
    juce::TimedCallback stepperRepeatTimer { [this] { repeatStepperPress(); } };
    float wheelAccumulator = 0.0f;
    juce::Slider* wheelSlider = nullptr;

    // The processor's grid as one refresh reads it: the buttons and the repaint both use it.
    struct GridView
    {
        bool listening = false;
        int columns = 0, rows = 0, numCaptures = 0;
        std::array<int, OstrelautosamplerAudioProcessor::matrixSize> matrix {};

        bool operator!= (const GridView& other) const
        {
            return listening != other.listening || columns != other.columns || rows != other.rows
                   || numCaptures != other.numCaptures || matrix != other.matrix;
        }
    };
    GridView shownGrid;

    // What the last frame showed, so a tick repaints only the parts that changed.
    struct PaintedState
    {
        float meterLevelDb = -60.0f;
        GridView grid;
        juce::String deviceNotice;
    };
    PaintedState painted;
    juce::String currentDeviceNotice;
    // The last save's outcome, written in the header beside SAVE; a good one fades away.
    static constexpr int saveStatusFullTicks = 150, saveStatusFadeTicks = 15; // about 5 s, then 0.5 s
    juce::String saveStatusText;
    bool saveStatusFailed = false;
    int saveStatusTicks = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (OstrelautosamplerAudioProcessorEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstrelautosamplerAudioProcessorEditor)
};
