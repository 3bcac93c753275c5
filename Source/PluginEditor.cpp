/*
 * The plug-in's editor window. A header holds SAVE, RUN, a sort box and, in the standalone app
 * only, SETTINGS. A left column holds LISTEN, CLEAR and three steppers, with an input meter and
 * the capture grid beside them. A 33 ms timer polls the processor into `shownGrid` and repaints
 * only what differs from `painted`. The steppers' sliders stay hidden and hold only values and
 * ranges; the editor's own mouse and wheel code steps them. Full-size overlays (about, notice,
 * audio settings, note run) sit over everything, and the two panels are deleted asynchronously
 * through their close callbacks. SAVE runs as an async file chooser, then finishSave, which asks
 * before replacing files, then runSave.
 */
#include "PluginEditor.h"
#include "app/StartupDevices.h"
#include "run/MidiOutputRoute.h"
#include "run/NoteRunPanel.h"

#include "ui/AudioSettingsPanel.h"
#include "BinaryData.h"
#include "ui/EditorStyle.h"
#include "ui/GridGeometry.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <array>
#include <cmath>
#include <functional>

using Editor = OstrelautosamplerAudioProcessorEditor;

namespace
{
// Grid entries use a fixed row stride of the largest layer count, whatever the current layer count
// is. Cell i is therefore at column i % gridColumns and row i / gridColumns, as timerCallback and
// previewMatrixCellAt both assume.
constexpr int gridColumns = OstrelautosamplerAudioProcessor::maxVelocityLayers;

//==============================================================================
// The embedded Inter faces, loaded once per framework lifetime. A host may shut the framework
// down (last instance gone) and start it again in the same process; its font list forgets the
// faces then, so the registry goes with it and registers them anew with the next editor.
struct PluginTypefaceRegistry : private juce::DeletedAtShutdown
{
    // Creating a typeface from memory registers it with the framework's font list. That is what
    // makes the family name "Inter", set in the constructor, resolve.
    juce::Typeface::Ptr regularTypeface = juce::Typeface::createSystemTypefaceFor (
        BinaryData::InterRegular_font, (size_t) BinaryData::InterRegular_fontSize);
    juce::Typeface::Ptr boldTypeface = juce::Typeface::createSystemTypefaceFor (
        BinaryData::InterBold_font, (size_t) BinaryData::InterBold_fontSize);

    // Clearing the instance lets the next getInstance build a fresh registry, so the faces are
    // registered again after a framework restart.
    ~PluginTypefaceRegistry() override { clearSingletonInstance(); }

    // If either face failed to load, the editor leaves the default sans-serif name as it was.
    bool holdsBothFaces() const noexcept { return regularTypeface != nullptr && boldTypeface != nullptr; }

    // The single-threaded singleton takes no lock, which is why the accessor below is for the
    // message thread only.
    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL_INLINE (PluginTypefaceRegistry)
};

// Message thread only.
PluginTypefaceRegistry& getPluginTypefaceRegistry()
{
    // The first call creates the registry and loads both faces; later calls return the same object
    // until shutdown deletes it.
    return *PluginTypefaceRegistry::getInstance();
}

// The area is converted to float so that sub-pixel mouse positions test correctly; the right and
// bottom edges count as outside.
bool isInside (juce::Rectangle<int> area, juce::Point<float> p)
{
    return area.toFloat().contains (p);
}

} // namespace

//==============================================================================
Editor::OstrelautosamplerAudioProcessorEditor (OstrelautosamplerAudioProcessor& p)
    : AudioProcessorEditor (&p), audioProcessor (p)
{
    // This changes the default look-and-feel for the whole process, not only this editor's
    // components.
    if (getPluginTypefaceRegistry().holdsBothFaces())
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Inter");

    // The holder exists only in the standalone app. Its input starts muted, and LISTEN needs to
    // hear the input.
    if (auto* holder = juce::StandalonePluginHolder::getInstance())
        holder->getMuteInputValue().setValue (false);

    backgroundImage = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    logoDrawable = juce::Drawable::createFromImageData (BinaryData::ventoralogo_svg, (size_t) BinaryData::ventoralogo_svgSize);

    // Each button gets the header look-and-feel and base colours. The outlined style then
    // overrides the colours on the option buttons.
    configureButton (listenButton);
    configureButton (clearButton);
    configureButton (saveButton);
    applyOutlinedStyle (saveButton);
    listenButton.setColour (juce::TextButton::buttonOnColourId, deepRed);
    listenButton.setColour (juce::TextButton::textColourOnId, cream);
    // With toggling on, the button's state has already flipped by the time onClick runs, and
    // toggleListening reads that state.
    listenButton.setClickingTogglesState (true);

    listenButton.onClick = [this] { toggleListening(); };
    clearButton.onClick = [this] { clearCaptures(); };
    saveButton.onClick = [this] { beginSave(); };
    configureButton (runButton);
    applyOutlinedStyle (runButton);
    runButton.onClick = [this] { showNoteRunPanel(); };
    addAndMakeVisible (runButton);
    addAndMakeVisible (sortBox);
    // The sorted view covers the grid and stays hidden until updateSortedView finds the live take
    // sorted.
    addChildComponent (sortedView);

    // Only the standalone app gets SETTINGS. resized tests whether the button is visible to choose
    // the header layout.
    if (audioProcessor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
    {
        configureButton (settingsButton);
        applyOutlinedStyle (settingsButton);
        settingsButton.onClick = [this] { showStandaloneAudioSettings(); };
        addAndMakeVisible (settingsButton);
    }

    addAndMakeVisible (listenButton);
    addAndMakeVisible (clearButton);
    addAndMakeVisible (saveButton);

    // Each row gives a stepper's slider, label, caption, range, step and starting value read from
    // the processor.
    struct StepperSetup { juce::Slider& slider; juce::Label& label; const char* caption; double min, max, interval; int value; };
    const StepperSetup steppers[] = {
        { velocitySlider, velocityLabel, "VELOCITY", 1, 12, 1, audioProcessor.getVelocityLayers() },
        { roundRobinSlider, roundRobinLabel, "ROUND ROBIN", 1, 5, 1, audioProcessor.getRoundRobins() },
        { retriggerSlider, retriggerLabel, "RETRIGGER", 20, 500, 10, audioProcessor.getRetriggerMs() },
    };
    for (const auto& s : steppers)
    {
        configureStepper (s.slider, s.label, s.caption);
        s.slider.setRange (s.min, s.max, s.interval);
        // Without a notification, setting the starting value does not call back into the
        // processor; onValueChange is also assigned only after this loop.
        s.slider.setValue (s.value, juce::dontSendNotification);
    }
    // Velocity layers and round robins both reshape the grid, so they share one handler.
    velocitySlider.onValueChange = [this] { matrixDimensionsChanged(); };
    roundRobinSlider.onValueChange = [this] { matrixDimensionsChanged(); };
    retriggerSlider.onValueChange = [this] { retriggerChanged(); };

    for (const auto& s : steppers)
    {
        addAndMakeVisible (s.slider);
        addAndMakeVisible (s.label);
    }
    // The sliders and labels stay children, so their values, ranges and enabled flags still work,
    // but they are never shown.
    for (const auto& s : steppers)
    {
        s.slider.setVisible (false);
        s.label.setVisible (false);
    }

    // The about overlay starts hidden and is shown by a click on the logo.
    addChildComponent (aboutOverlay);
    aboutOverlay.toFront (false);
    addChildComponent (notice);

    // This size matches the fixed coordinates used in resized.
    setSize (700, 304);
    // About 30 ticks a second drive polling, meter ballistics, fades and the save status.
    startTimer (33);
    updateControlState();
    repaintChangedParts(); // the first frame paints everything anyway: this only records it
}

Editor::~OstrelautosamplerAudioProcessorEditor()
{
    // The timer stops first so that no tick touches members while the editor is being torn down.
    stopTimer();
    // This also stops the stepper repeat timer.
    endStepperGesture();
    audioSettingsPanel.reset(); // unconfirmed changes are cancelled as the window closes

    // The listed components drop the header look-and-feel before it is destroyed with the editor,
    // since the framework objects to deleting a look-and-feel that components still use.
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &listenButton, &clearButton, &saveButton, &settingsButton,
             &velocitySlider, &roundRobinSlider, &retriggerSlider,
             &velocityLabel, &roundRobinLabel, &retriggerLabel })
        c->setLookAndFeel (nullptr);
}

//==============================================================================
void Editor::configureButton (juce::TextButton& b)
{
    b.setLookAndFeel (&headerLookAndFeel);
    // These are named properties set on the button for the look-and-feel to read.
    b.getProperties().set ("buttonCornerSize", 3.0);
    b.getProperties().set ("activeFillAlpha", 0.14);
    b.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff020304));
    b.setColour (juce::TextButton::buttonOnColourId, cellGold);
    b.setColour (juce::TextButton::textColourOffId, panelText);
    b.setColour (juce::TextButton::textColourOnId, cellGold);
}

// Gold outline and text, no fill: the header's option buttons.
void Editor::applyOutlinedStyle (juce::TextButton& b)
{
    auto& props = b.getProperties();
    props.set ("transparentFill", true);
    props.set ("borderUsesButtonColour", true);
    props.set ("hoverFillAlpha", 0.0);
    props.set ("pressedFillAlpha", 0.0);
    props.set ("borderAlpha", 1.0);
    for (auto id : { juce::TextButton::buttonColourId, juce::TextButton::buttonOnColourId,
                     juce::TextButton::textColourOffId, juce::TextButton::textColourOnId })
        b.setColour (id, optionsGold);
}

// The label shows the caption centred in the stepper panel. The slider's text box, outline and
// background are fully transparent.
void Editor::configureStepper (juce::Slider& s, juce::Label& l, const juce::String& caption)
{
    l.setText (caption, juce::dontSendNotification);
    l.setJustificationType (juce::Justification::centred);
    l.setColour (juce::Label::textColourId, panelText);
    l.setFont (plainFont (9.0f));
    l.setLookAndFeel (&headerLookAndFeel);
    s.setLookAndFeel (&headerLookAndFeel);

    s.setSliderStyle (juce::Slider::IncDecButtons);
    s.setTextBoxStyle (juce::Slider::TextBoxLeft, false, 34, 24);
    s.setColour (juce::Slider::textBoxTextColourId, cream);
    s.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (0x00000000));
    s.setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0x00000000));
    s.setColour (juce::Slider::backgroundColourId, juce::Colour (0x00000000));
    s.setColour (juce::Slider::thumbColourId, cellGold);
    s.setColour (juce::TextButton::buttonColourId, juce::Colour (0x00000000));
    s.setColour (juce::TextButton::buttonOnColourId, cellGold);
    s.setColour (juce::TextButton::textColourOffId, cream);
    s.setColour (juce::TextButton::textColourOnId, cream);
}

void Editor::toggleListening()
{
    // The processor follows the button's state, which has already flipped; the button's text and
    // the grid then catch up.
    audioProcessor.setListening (listenButton.getToggleState());
    updateControlState();
}

// CLEAR asks no question: until the next capture the button offers to undo it instead.
void Editor::clearCaptures()
{
    if (audioProcessor.canUndoClear())
        audioProcessor.undoClear();
    else
        audioProcessor.clearAllCaptures();
    updateControlState();
    repaint();
}

void Editor::matrixDimensionsChanged()
{
    // Velocity layers are the grid's columns and round robins its rows.
    audioProcessor.setMatrixDimensions ((int) velocitySlider.getValue(), (int) roundRobinSlider.getValue());
    updateControlState();
    repaint();
}

void Editor::retriggerChanged()
{
    audioProcessor.setRetriggerMs ((int) retriggerSlider.getValue());
    // Retrigger time does not change the grid, so only its own stepper is repainted.
    repaintClipped (retriggerStepperBounds.expanded (2));
}

void Editor::repaintClipped (juce::Rectangle<int> area)
{
    // The callers pass areas expanded past the panel edges; clipping to the editor avoids
    // repainting outside it.
    area = area.getIntersection (getLocalBounds());
    if (! area.isEmpty())
        repaint (area);
}

//==============================================================================
void Editor::resized()
{
    // The layout is fixed and does not scale with the window size.
    logoBounds = { 23, 21, 120, 36 };
    panelBounds = { 0, 69, 700, 205 };

    aboutOverlay.setBounds (getLocalBounds());
    aboutOverlay.toFront (false);
    notice.setBounds (getLocalBounds());
    if (notice.isVisible())
        notice.toFront (false);

    const int w = getWidth();
    // The header is laid out right to left. At width 700 with SETTINGS: settings at x 582, SAVE at
    // 510, RUN at 446, sort box at 298. Without it: SAVE at 612, RUN at 548, sort box at 400.
    if (settingsButton.isVisible())
    {
        settingsButton.setBounds (w - 118, 23, 94, 28);
        saveButton.setBounds (settingsButton.getX() - 72, 23, 64, 28);
    }
    else
    {
        saveButton.setBounds (w - 88, 23, 64, 28);
    }
    runButton.setBounds (saveButton.getX() - 64, 23, 56, 28);
    sortBox.setBounds (runButton.getX() - 148, 23, 140, 28);

    // The left controls are 39 px apart. With top 69 they sit at y 76, 115, 154, 193 and 232. The
    // meter and grid run 191 px tall, and the grid spans x 141 to 693.
    const int top = panelBounds.getY(), height = panelBounds.getHeight();
    listenButton.setBounds (7, top + 7, 110, 35);
    clearButton.setBounds (7, top + 46, 110, 35);
    retriggerStepperBounds = { 7, top + 85, 110, 35 };
    velocityStepperBounds = { 7, top + 124, 110, 35 };
    roundRobinStepperBounds = { 7, top + 163, 110, 35 };
    meterBounds = { 124, top + 7, 10, height - 14 };
    matrixBounds = { 141, top + 7, 552, height - 14 };

    sortedView.setBounds (matrixBounds);
    retriggerSlider.setBounds (retriggerStepperBounds);
    retriggerLabel.setBounds (retriggerStepperBounds);
    velocitySlider.setBounds (velocityStepperBounds);
    velocityLabel.setBounds (velocityStepperBounds);
    roundRobinSlider.setBounds (roundRobinStepperBounds);
    roundRobinLabel.setBounds (roundRobinStepperBounds);

    // The panels cover the whole editor. The settings panel is raised last so it stays above the
    // note run panel.
    if (noteRunPanel != nullptr)
        noteRunPanel->setBounds (getLocalBounds());
    if (audioSettingsPanel != nullptr)
    {
        audioSettingsPanel->setBounds (getLocalBounds());
        audioSettingsPanel->toFront (false);
    }
}

//==============================================================================
void Editor::timerCallback()
{
    updateControlState();
    updateAboutOverlay();
    updateSaveStatus();
    updateSortedView();

    // A flash loses 0.055 per tick, so a cell lit to 1.0 fades out in 19 ticks, about 0.6 s. Each
    // tick repaints only that cell.
    for (int i = 0; i < OstrelautosamplerAudioProcessor::matrixSize; ++i)
    {
        if (cellFlash[i] > 0.0f)
        {
            cellFlash[i] = std::max (0.0f, cellFlash[i] - 0.055f);
            repaintClipped (cellRepaintArea (i % gridColumns, i / gridColumns));
        }
    }

    // This runs last so that every change made during this tick is compared and recorded.
    repaintChangedParts();
}

void Editor::updateSortedView()
{
    sortBox.refresh();
    // A change in sorted state repaints the whole grid area, because the sorted view replaces the
    // grid drawing there.
    const bool sorted = audioProcessor.isLiveTakeSorted();
    if (sortedView.isVisible() != sorted)
    {
        sortedView.setVisible (sorted);
        repaintClipped (matrixBounds.expanded (2));
    }
    if (sorted)
        sortedView.refresh();
}

// Repaints the meter, the grid and the device notice only where they differ from the last
// frame: an idle window then draws nothing at all.
void Editor::repaintChangedParts()
{
    // An exact comparison is enough, because updateMeterLevel snaps to its target. Once the level
    // settles, the meter stops repainting.
    if (! juce::exactlyEqual (inputLevelDb, painted.meterLevelDb))
    {
        painted.meterLevelDb = inputLevelDb;
        repaintClipped (meterBounds);
    }

    // The whole grid area is repainted whenever anything in it changed: listening, its size, the
    // capture count or the matrix.
    if (shownGrid != painted.grid)
    {
        painted.grid = shownGrid;
        repaintClipped (matrixBounds.expanded (2)); // the listening frame lies just outside the grid
    }

    // This is kept in a member because mouseDown uses it to decide whether a click on the notice
    // strip opens SETTINGS.
    currentDeviceNotice = deviceNotice();
    if (currentDeviceNotice != painted.deviceNotice)
    {
        painted.deviceNotice = currentDeviceNotice;
        repaintClipped (deviceNoticeBounds());
    }
}

// A cell with the glow of its highlight, which spreads 4 pixels around it.
juce::Rectangle<int> Editor::cellRepaintArea (int column, int row) const
{
    // The cell rectangle is float and is rounded outward; 5 px covers the 4 px glow plus rounding.
    return ventora::GridGeometry (matrixBounds).cell (column, row).getSmallestIntegerContainer().expanded (5);
}

// Why LISTEN would capture nothing in the standalone app, and the way out; empty when a
// device with inputs is open.
juce::String Editor::deviceNotice() const
{
    // This notice comes first and applies to plug-ins as well as the standalone app.
    if (! audioProcessor.isTakeProtected())
        return ventora::takeNotProtectedNotice;

    auto* holder = juce::StandalonePluginHolder::getInstance();
    // In a plug-in host the device is the host's business, so there is no device notice.
    if (holder == nullptr || audioProcessor.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        return {};

    auto* device = holder->deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return "No audio device is open: choose one in SETTINGS";
    // A notice about replaced devices takes precedence over the missing-input check.
    if (auto replaced = ventora::replacedDevicesNotice (holder->deviceManager); replaced.isNotEmpty())
        return replaced;
    if (device->getActiveInputChannels().isZero())
        return "No audio input is open: choose one in SETTINGS";
    return {};
}

// The strip below the grid.
juce::Rectangle<int> Editor::deviceNoticeBounds() const
{
    return { matrixBounds.getX(), panelBounds.getBottom() + 6, matrixBounds.getWidth(), 18 };
}

void Editor::updateControlState()
{
    // The processor is read once per tick into `shownGrid`, which repaintChangedParts compares
    // with the last painted state.
    const auto size = audioProcessor.getGridSize();
    shownGrid = { audioProcessor.isListening(), size.velocityLayers, size.roundRobins,
                  audioProcessor.getNumCaptures(), audioProcessor.getMatrixSnapshot() };
    const bool listening = shownGrid.listening;
    const int numCaptures = shownGrid.numCaptures;

    // Settings changed under the editor (a restored take, a host's state) show on the steppers.
    showSetting (velocitySlider, velocityStepperBounds, size.velocityLayers, seenSettings[0]);
    showSetting (roundRobinSlider, roundRobinStepperBounds, size.roundRobins, seenSettings[1]);
    showSetting (retriggerSlider, retriggerStepperBounds, audioProcessor.getRetriggerMs(), seenSettings[2]);
    updateMeterLevel (audioProcessor.takeInputPeak());

    const auto& matrix = shownGrid.matrix;
    // Negative entries mark empty cells.
    const auto filledCells = std::count_if (matrix.begin(), matrix.end(), [] (int entry) { return entry >= 0; });

    listenButton.setToggleState (listening, juce::dontSendNotification);
    const juce::String listenText = listening ? "STOP" : "LISTEN";
    if (listenButton.getButtonText() != listenText)
        listenButton.setButtonText (listenText);

    const bool offerUndo = audioProcessor.canUndoClear();
    const juce::String clearText = offerUndo ? "UNDO" : "CLEAR";
    if (clearButton.getButtonText() != clearText)
        clearButton.setButtonText (clearText);

    listenButton.setEnabled (true);
    // In the instrument mode CLEAR and SAVE act on the run's take.
    const bool instrument = audioProcessor.isInstrumentMode();
    // In instrument mode, "has captures" means the run's keyed take has entries. Otherwise it
    // means captures exist or any grid cell is filled.
    const bool hasCaptures = instrument ? audioProcessor.getKeyedTake().size() > 0 : (numCaptures > 0 || filledCells > 0);
    // While an undo is on offer, CLEAR stays enabled even with nothing to clear.
    clearButton.setEnabled (offerUndo || hasCaptures);
    saveButton.setEnabled (instrument ? hasCaptures : filledCells > 0);
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &velocitySlider, &roundRobinSlider, &retriggerSlider, &velocityLabel, &roundRobinLabel, &retriggerLabel })
        c->setEnabled (true);
}

void Editor::showSetting (juce::Slider& slider, juce::Rectangle<int> panel, int value, int& seen)
{
    // `seen` holds the last processor value handled. The slider is overwritten only when the
    // processor changes, for example from a restored state, not on every tick. A change made by
    // the user already reached the processor synchronously, so it matches and nothing is
    // repainted.
    if (value == seen)
        return;
    seen = value;
    if ((int) slider.getValue() != value)
    {
        slider.setValue (value, juce::dontSendNotification);
        repaintClipped (panel);
    }
}

// Instant rise, a two-tick hold, then a fall by 32 % of the remaining distance per tick.
void Editor::updateMeterLevel (float peak)
{
    // The peak is converted to decibels, with a -100 floor for silence so that log10 never sees
    // zero. For example, a peak of 0.5 gives about -6.02 dB.
    const float level = peak > 1.0e-9f ? std::max (-100.0f, 20.0f * std::log10 (peak)) : -100.0f;
    // The meter shows -60 to +12 dB.
    const float target = juce::jlimit (-60.0f, 12.0f, level);

    if (target >= inputLevelDb)
    {
        inputLevelDb = target;
        meterHoldTicks = 2;
    }
    else if (meterHoldTicks > 0)
    {
        --meterHoldTicks;
    }
    else
    {
        // Falling from 0 dB toward -60 gives -19.2, then about -32.3, and so on. Within 0.12 dB of
        // the target the level snaps to it, which lets the meter stop repainting.
        const float next = inputLevelDb + (target - inputLevelDb) * 0.32f;
        inputLevelDb = (next > target - 0.12f && next < target + 0.12f) ? target : next;
    }
}

//==============================================================================
void Editor::updateAboutOverlay()
{
    // The overlay fades in at 22 % of the remaining distance per tick and fades out faster, at 34
    // %.
    const float target = aboutOverlayShown ? 1.0f : 0.0f;
    const float rate = aboutOverlayShown ? 0.22f : 0.34f;
    const float previous = aboutOverlayAlpha;
    aboutOverlayAlpha += (target - aboutOverlayAlpha) * rate;

    // Once a fade-out drops below 1 %, alpha snaps to zero and the overlay is hidden, so it no
    // longer catches clicks.
    if (! aboutOverlayShown && aboutOverlayAlpha < 0.01f)
    {
        aboutOverlayAlpha = 0.0f;
        if (aboutOverlay.isVisible())
            aboutOverlay.setVisible (false);
    }
    else if (aboutOverlayShown)
    {
        if (! aboutOverlay.isVisible())
            aboutOverlay.setVisible (true);
        aboutOverlay.toFront (false);
    }
    else
    {
        // This is the middle of a fade-out: the overlay stays visible and on top while it dims.
        aboutOverlay.setVisible (aboutOverlayAlpha > 0.0f);
        if (aboutOverlayAlpha > 0.0f)
            aboutOverlay.toFront (false);
    }

    // The overlay is repainted only while its alpha still moves noticeably.
    if (std::abs (aboutOverlayAlpha - previous) > 0.001f)
        aboutOverlay.repaint();
}

void Editor::openAboutOverlay()
{
    aboutOverlayShown = true;
    // Stepper hover highlights are cleared because the overlay now covers them.
    clearManualControlHover();
    aboutOverlay.setVisible (true);
    aboutOverlay.toFront (false);
    aboutOverlay.repaint();
}

//==============================================================================
void Editor::mouseMove (const juce::MouseEvent& e)
{
    updateManualControlHover (e.position);
}

void Editor::mouseExit (const juce::MouseEvent&)
{
    clearManualControlHover();
}

void Editor::mouseDown (const juce::MouseEvent& e)
{
    const auto p = e.position;
    // A click on the logo opens the about overlay, but only if the logo loaded. The click is
    // consumed either way.
    if (logoDrawable != nullptr && isInside (logoBounds, p))
    {
        if (! aboutOverlayShown)
            openAboutOverlay();
        return;
    }

    // Only the left button steps; other buttons on a stepper do nothing at all.
    juce::Rectangle<int> panel;
    // Any non-left button on a stepper is swallowed here, before it can step or preview.
    if (! e.mods.isLeftButtonDown() && stepperAt (p, panel) != nullptr)
        return;

    // The stepper panels do not overlap, so at most one of these claims the press.
    if (handleStepperClick (p, velocityStepperBounds, velocitySlider)
        || handleStepperClick (p, roundRobinStepperBounds, roundRobinSlider)
        || handleStepperClick (p, retriggerStepperBounds, retriggerSlider))
        return;

    // A click on the notice strip opens SETTINGS. In a plug-in that call finds no holder and does
    // nothing.
    if (currentDeviceNotice.isNotEmpty() && audioProcessor.isTakeProtected() && isInside (deviceNoticeBounds(), p))
    {
        showStandaloneAudioSettings();
        return;
    }

    // Anything else is treated as a click on the grid, which always previews the cell under it.
    previewMatrixCellAt (p, true);
}

void Editor::mouseDrag (const juce::MouseEvent& e)
{
    updateManualControlHover (e.position);
    // An active stepper gesture owns the drag even after the pointer leaves the panel.
    if (stepperGesture.slider != nullptr)
    {
        dragStepper (e.position);
        return;
    }
    if (e.mods.isLeftButtonDown())
        previewMatrixCellAt (e.position, false);
}

void Editor::mouseUp (const juce::MouseEvent&)
{
    // The last-previewed cell is forgotten so that the next drag starts fresh.
    lastPreviewedColumn = lastPreviewedRow = -1;
    endStepperGesture();
}

// A wheel notch steps once; a touchpad's small deltas add up to steps.
void Editor::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    juce::Rectangle<int> panel;
    auto* slider = stepperAt (e.position, panel);
    // Outside an enabled stepper, the wheel goes to the default handling and any partial touchpad
    // travel is discarded.
    if (slider == nullptr || ! slider->isEnabled())
    {
        wheelAccumulator = 0.0f;
        Component::mouseWheelMove (e, wheel);
        return;
    }

    // Switching to another stepper discards travel gathered on the previous one.
    if (slider != wheelSlider)
    {
        wheelSlider = slider;
        wheelAccumulator = 0.0f;
    }

    // The wheel direction is normalised so that "up" raises the value even with reversed
    // scrolling.
    const float delta = wheel.isReversed ? -wheel.deltaY : wheel.deltaY;
    if (! wheel.isSmooth)
    {
        // A notched wheel steps exactly once per event, whatever the size of the delta.
        if (delta > 0.0f || delta < 0.0f)
            stepSlider (*slider, delta > 0.0f ? 1 : -1);
        return;
    }

    constexpr float deltaPerStep = 0.12f;
    wheelAccumulator += delta;
    // Truncation toward zero keeps the remainder for both directions. For example, three touchpad
    // deltas of 0.05 make 0.15, which gives one step and leaves 0.03 gathered.
    const int steps = (int) (wheelAccumulator / deltaPerStep);
    if (steps != 0)
    {
        wheelAccumulator -= (float) steps * deltaPerStep;
        stepSlider (*slider, steps);
    }
}

juce::Slider* Editor::stepperAt (juce::Point<float> p, juce::Rectangle<int>& panel)
{
    // This returns the first panel containing the point and writes its bounds into `panel`.
    for (auto [bounds, slider] : { std::pair { velocityStepperBounds, &velocitySlider },
                                   std::pair { roundRobinStepperBounds, &roundRobinSlider },
                                   std::pair { retriggerStepperBounds, &retriggerSlider } })
    {
        if (isInside (bounds, p))
        {
            panel = bounds;
            return slider;
        }
    }
    return nullptr;
}

// A press on the left or right part steps at once and, held, repeats; anywhere on the panel it
// also starts a possible vertical drag.
bool Editor::handleStepperClick (juce::Point<float> p, juce::Rectangle<int> panel, juce::Slider& slider)
{
    if (! slider.isEnabled() || ! isInside (panel, p))
        return false;

    // With a 110 px panel each side zone is 35.2 px. A press left of x+35.2 steps down, right of
    // the right edge minus 35.2 steps up, and between them it only arms a drag.
    const float zone = 0.32f * (float) panel.getWidth();
    const int direction = p.x < (float) panel.getX() + zone ? -1
                        : (p.x > (float) panel.getRight() - zone ? 1 : 0);

    // Any earlier gesture and its repeat timer end before this press takes over.
    endStepperGesture();
    stepperGesture.slider = &slider;
    stepperGesture.panel = panel;
    stepperGesture.direction = direction;
    stepperGesture.dragOriginY = p.y;

    // Repeats are scheduled only if the first step actually moved the value, so a press at a range
    // end does not repeat.
    if (direction != 0 && stepSlider (slider, direction))
        stepperRepeatTimer.startTimer (stepperRepeatInterval (0));
    return true;
}

// Moves the slider by whole steps within its range, with synchronous notification so that the
// processor follows at once. Returns whether the value changed.
bool Editor::stepSlider (juce::Slider& slider, int steps)
{
    const int value = (int) slider.getValue();
    // The step is the slider's interval, at least 1. On retrigger (interval 10), two steps from
    // 490 would give 510, which is clamped to 500.
    const int step = std::max (1, juce::roundToInt (slider.getInterval()));
    const int newValue = juce::jlimit ((int) slider.getMinimum(), (int) slider.getMaximum(), value + steps * step);
    if (newValue == value)
        return false;

    // A synchronous notification makes onValueChange, and through it the processor, update before
    // this returns.
    slider.setValue (newValue, juce::sendNotificationSync);
    // Only the stepper that changed is repainted.
    for (auto [bounds, s] : { std::pair { velocityStepperBounds, &velocitySlider },
                              std::pair { roundRobinStepperBounds, &roundRobinSlider },
                              std::pair { retriggerStepperBounds, &retriggerSlider } })
        if (s == &slider)
            repaintClipped (bounds.expanded (2));
    return true;
}

// Held: the first repeat after 400 ms, then every 150 ms, each 20 % sooner, down to 40 ms.
int Editor::stepperRepeatInterval (int repeatsDone)
{
    // Successive delays are 400, 150, 120, 96, 77, 61, 49, then 40 ms from the seventh repeat on.
    if (repeatsDone == 0)
        return 400;
    return std::max (40, juce::roundToInt (150.0 * std::pow (0.8, repeatsDone - 1)));
}

void Editor::repeatStepperPress()
{
    auto& gesture = stepperGesture;
    // Repeating stops for a middle press, a press that turned into a drag, a disabled or vanished
    // slider, or a step that no longer changes the value.
    if (gesture.slider == nullptr || gesture.direction == 0 || gesture.dragging
        || ! gesture.slider->isEnabled() || ! stepSlider (*gesture.slider, gesture.direction))
    {
        stepperRepeatTimer.stopTimer(); // at the end of the range, or the press has turned into a drag
        return;
    }
    // The counter is incremented before use, so the repeat after the 400 ms wait schedules the 150
    // ms one.
    stepperRepeatTimer.startTimer (stepperRepeatInterval (++gesture.repeatsDone));
}

// Up from the press raises the value one step per 6 pixels, down lowers it; the drag starts
// once the pointer has moved 4 pixels.
void Editor::dragStepper (juce::Point<float> p)
{
    auto& gesture = stepperGesture;
    if (! gesture.dragging)
    {
        // Moves under 4 px from the press are ignored, so an ordinary click does not drag.
        if (std::abs (p.y - gesture.dragOriginY) < 4.0f)
            return;
        gesture.dragging = true;
        // The base is read when the drag begins, so it already includes any step the press made.
        gesture.dragBaseValue = (int) gesture.slider->getValue();
        stepperRepeatTimer.stopTimer();
    }

    constexpr float pixelsPerStep = 6.0f;
    // Distance is measured from the press point. At the 4 px threshold this still truncates to
    // zero steps. For example, retrigger at 100 moved 13 px up gives 2 steps, a target of 120, and
    // stepSlider is called with 2.
    const int steps = (int) ((gesture.dragOriginY - p.y) / pixelsPerStep);
    const int step = std::max (1, juce::roundToInt (gesture.slider->getInterval()));
    // The target is passed as a step difference from the current value; stepSlider clamps it to
    // the range.
    stepSlider (*gesture.slider, (gesture.dragBaseValue + steps * step - (int) gesture.slider->getValue()) / step);
}

void Editor::endStepperGesture()
{
    stepperRepeatTimer.stopTimer();
    // Resetting clears the slider pointer, so later drags go back to previewing grid cells.
    stepperGesture = {};
}

void Editor::updateManualControlHover (juce::Point<float> p)
{
    // While the about overlay is up, the steppers show no hover.
    if (aboutOverlay.isVisible())
    {
        clearManualControlHover();
        return;
    }

    const bool velocity = isInside (velocityStepperBounds, p);
    const bool roundRobin = isInside (roundRobinStepperBounds, p);
    const bool retrigger = isInside (retriggerStepperBounds, p);
    // The hover area is repainted only when some stepper's hover state actually changes.
    if (velocity == velocityStepperHovered && roundRobin == roundRobinStepperHovered && retrigger == retriggerStepperHovered)
        return;

    velocityStepperHovered = velocity;
    roundRobinStepperHovered = roundRobin;
    retriggerStepperHovered = retrigger;
    repaintHoverArea();
}

void Editor::clearManualControlHover()
{
    if (! (velocityStepperHovered || roundRobinStepperHovered || retriggerStepperHovered))
        return;

    velocityStepperHovered = roundRobinStepperHovered = retriggerStepperHovered = false;
    repaintHoverArea();
}

void Editor::repaintHoverArea()
{
    juce::Rectangle<int> area;
    // Empty panels (before the first layout) are left out. The union of the three is repainted in
    // one call.
    for (auto panel : { velocityStepperBounds, roundRobinStepperBounds, retriggerStepperBounds })
        if (! panel.isEmpty())
            area = area.getUnion (panel);
    repaintClipped (area.expanded (2));
}

bool Editor::previewMatrixCellAt (juce::Point<float> p, bool isClick)
{
    // Forgetting the last cell lets a drag that comes back onto it preview it again.
    const auto forgetLastPreview = [this] { lastPreviewedColumn = lastPreviewedRow = -1; return false; };

    const int columns = audioProcessor.getVelocityLayers(), rows = audioProcessor.getRoundRobins();
    if (columns <= 0 || rows <= 0)
        return forgetLastPreview();

    const ventora::GridGeometry grid (matrixBounds);
    // The column is looked up only when the row is valid; a negative result means the point is
    // outside the grid.
    const int r = grid.rowAt (p.y, rows);
    const int c = r >= 0 ? grid.columnAt (p.x, columns) : -1;
    if (c < 0)
        return forgetLastPreview();

    // The index uses the same fixed stride as the snapshot, not the current layer count.
    const int entry = audioProcessor.getMatrixSnapshot()[(size_t) (r * gridColumns + c)];
    // The entry must name an existing capture; empty or stale entries are not previewed.
    if (entry < 0 || entry >= audioProcessor.getNumCaptures())
        return forgetLastPreview();

    // Dragging within one cell does not retrigger its preview, but a click always does.
    if (! isClick && c == lastPreviewedColumn && r == lastPreviewedRow)
        return true;

    audioProcessor.startCellPreview (c, r);
    lastPreviewedColumn = c;
    lastPreviewedRow = r;
    // The flash starts at full strength and timerCallback fades it out.
    cellFlash[r * gridColumns + c] = 1.0f;
    updateControlState();
    repaint();
    return true;
}

//==============================================================================
namespace
{
// SAVE's dialogue opens in the folder of the last save: the standalone app keeps it in its
// settings file; a plug-in, which has no settings file of its own, for the life of the process.
const char* const lastSaveFolderKey = "lastSaveFolder";

juce::File& pluginLastSaveFolder()
{
    // A function-local static, so a plug-in's last save folder lasts for the life of the process
    // and is shared by every editor in it.
    static juce::File folder;
    return folder;
}

juce::PropertySet* standaloneSettings()
{
    auto* holder = juce::StandalonePluginHolder::getInstance();
    return holder != nullptr ? holder->settings.get() : nullptr;
}

juce::File saveDialogueFolder()
{
    auto folder = pluginLastSaveFolder();
    if (auto* settings = standaloneSettings())
    {
        const auto stored = settings->getValue (lastSaveFolderKey);
        // In the standalone app the stored setting decides. A missing or relative path yields an
        // empty file, which is not a directory, so the dialogue falls back to Documents.
        folder = juce::File::isAbsolutePath (stored) ? juce::File (stored) : juce::File();
    }
    return folder.isDirectory() ? folder : juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
}

void rememberSaveFolder (const juce::File& chosen)
{
    // A cancelled dialogue returns an empty file, and that leaves the remembered folder unchanged.
    if (chosen == juce::File())
        return;
    const auto folder = chosen.getParentDirectory();
    if (auto* settings = standaloneSettings())
        settings->setValue (lastSaveFolderKey, folder.getFullPathName());
    else
        pluginLastSaveFolder() = folder;
}
} // namespace

void Editor::beginSave()
{
    const auto initialFile = saveDialogueFolder().getChildFile ("autosample.wav");
    // The chooser is kept in a member so that it lives while the async dialogue is open.
    fileChooser = std::make_unique<juce::FileChooser> ("Save autosamples as", initialFile, "*.wav", true, false, nullptr);

    // No overwrite warning: the typed name is never written; finishSave asks about the files
    // that would be replaced instead.
    const auto chooserFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles;
    // The editor may close while the dialogue is open, so the callback holds only a SafePointer
    // and finishSave checks it.
    fileChooser->launchAsync (chooserFlags, [safeThis = SafePointer<Editor> (this)] (const juce::FileChooser& chooser)
    {
        if (safeThis != nullptr)
            rememberSaveFolder (chooser.getResult());
        finishSave (safeThis, chooser.getResult());
    });
}

// The chosen name gives the folder and the start of every file name; it is never written itself.
void Editor::finishSave (SafePointer<Editor> editor, const juce::File& chosen)
{
    // Nothing happens if the editor is gone or the dialogue was cancelled.
    if (editor == nullptr || chosen == juce::File())
        return;

    const auto folder = chosen.getParentDirectory();
    const auto base = chosen.getFileNameWithoutExtension();
    // The processor supplies every file name this save would write; each one is checked against
    // the chosen folder.
    const auto names = editor->audioProcessor.exportFileNames (base);
    juce::StringArray existing;
    for (const auto& name : names)
        if (ventora::exportTarget (folder, name).existsAsFile())
            existing.add (name);

    if (existing.isEmpty())
    {
        editor->runSave (folder, base);
        return;
    }

    const auto count = existing.size();
    auto listed = existing;
    // Past four names the list is shortened. Six existing files show three names and "and 3 more";
    // exactly four are all listed.
    if (listed.size() > 4)
    {
        listed.removeRange (3, listed.size());
        listed.add ("and " + juce::String (count - 3) + " more");
    }
    editor->notice.show ("Replace " + juce::String (count) + (count == 1 ? " file?" : " files?"),
                         juce::String (count) + (count == 1 ? " file of this name already exists in " : " files of these names already exist in ")
                             + folder.getFullPathName() + ": " + listed.joinIntoString (", ") + ".",
                         { "Cancel", "Replace" },
                         [editor, folder, base] (const juce::String& choice)
                         {
                             // The save runs only on "Replace" and only if the editor still
                             // exists.
                             if (editor != nullptr && choice == "Replace")
                                 editor->runSave (folder, base);
                         });
}

void Editor::runSave (const juce::File& folder, const juce::String& baseName)
{
    ventora::ExportOptions options;
    options.loudness = audioProcessor.getSaveLoudness();
    // The result tells how many cells were written and lists the failures; it feeds the status
    // text and any failure notice.
    const auto result = audioProcessor.exportSamples (folder, baseName, options);
    // The control state is refreshed because a save can change what CLEAR and SAVE offer.
    updateControlState();
    showSaveOutcome (folder, result);
    repaint();
}

void Editor::showSaveOutcome (const juce::File& folder, const ventora::ExportResult& result)
{
    saveStatusText = result.message;
    // A complete save only sets the status text, which later fades. A partial or failed save also
    // opens a notice.
    saveStatusFailed = ! result.everythingWritten();
    saveStatusTicks = 0;

    if (! saveStatusFailed)
        return;

    juce::String body = "Folder: " + folder.getFullPathName() + "\n" + result.message;
    if (result.message == "Cannot create output folder")
        body << " (it may be read-only, or a file of that name is in the way).";
    // At most three failures are listed, followed by a count of the rest.
    const int shown = std::min (3, result.failures.size());
    for (int i = 0; i < shown; ++i)
        body << "\n" << result.failures[i];
    if (result.failures.size() > shown)
        body << "\n... and " << (result.failures.size() - shown) << " more";

    // The title tells a partial save from one where nothing was written.
    const auto title = result.cellsWritten > 0 ? juce::String ("Not everything was saved") : juce::String ("Nothing was saved");
    notice.show (title, body, { "OK" }, nullptr);
}

// A good outcome stays about five seconds, then fades; a failure stays until the next save.
void Editor::updateSaveStatus()
{
    if (saveStatusText.isEmpty() || saveStatusFailed)
        return;
    // At 33 ms ticks, the text clears after the full and fade periods together.
    if (++saveStatusTicks >= saveStatusFullTicks + saveStatusFadeTicks)
        saveStatusText = {};
}

void Editor::askBeforeDiscarding (int unsavedCaptures, std::function<void()> onQuit)
{
    notice.show ("Discard " + juce::String (unsavedCaptures) + (unsavedCaptures == 1 ? " unsaved capture?" : " unsaved captures?"),
                 "Captures live only in memory: everything captured or re-dealt since the last save is lost when the app quits.",
                 { "Cancel", "Quit" },
                 [quit = std::move (onQuit)] (const juce::String& choice)
                 {
                     // onQuit runs only on "Quit"; Cancel, or no callback, does nothing.
                     if (choice == "Quit" && quit)
                         quit();
                 });
}

void Editor::showNotice (const juce::String& title, const juce::String& body, const juce::StringArray& buttonTexts,
                         std::function<void (const juce::String&)> onChoice)
{
    notice.show (title, body, buttonTexts, std::move (onChoice));
}

void Editor::showStandaloneAudioSettings()
{
    // A second request only raises the open panel rather than making another.
    if (audioSettingsPanel != nullptr)
    {
        audioSettingsPanel->toFront (true);
        return;
    }

    auto* holder = juce::StandalonePluginHolder::getInstance();
    // Outside the standalone app there is no holder and no settings panel.
    if (holder == nullptr)
        return;

    if (aboutOverlayShown)
    {
        aboutOverlayShown = false;
        aboutOverlay.repaint();
    }
    // The about overlay is hidden at once, with no fade, so it cannot sit over the panel.
    aboutOverlayAlpha = 0.0f;
    aboutOverlay.setVisible (false);

    // The close callback holds a SafePointer, so a panel that outlives the editor calls nothing.
    audioSettingsPanel = createAudioSettingsPanel (*holder, [safeThis = SafePointer<Editor> (this)]
    {
        if (auto* editor = safeThis.getComponent())
            editor->closeStandaloneAudioSettings();
    },
    [holder] { refreshMidiOutput (*holder); });
    addAndMakeVisible (*audioSettingsPanel);
    audioSettingsPanel->setBounds (getLocalBounds());
    audioSettingsPanel->toFront (true);
    repaint();
}

// Deferred, so that the panel is never deleted from inside its own button callback.
void Editor::closeStandaloneAudioSettings()
{
    // The reset runs on a later message, after the panel's button callback has returned; the
    // SafePointer skips it if the editor has gone.
    juce::MessageManager::callAsync ([safeThis = SafePointer<Editor> (this)]
    {
        if (auto* editor = safeThis.getComponent())
        {
            editor->audioSettingsPanel.reset();
            editor->repaint();
        }
    });
}

void Editor::showNoteRunPanel()
{
    // The panel is created once and reused while it exists; RUN only brings it forward.
    if (noteRunPanel == nullptr)
    {
        aboutOverlayShown = false;
        aboutOverlayAlpha = 0.0f;
        aboutOverlay.setVisible (false);
        noteRunPanel = createNoteRunPanel (audioProcessor, [safeThis = SafePointer<Editor> (this)]
        {
            if (auto* editor = safeThis.getComponent())
                editor->closeNoteRunPanel();
        });
        addAndMakeVisible (*noteRunPanel);
        noteRunPanel->setBounds (getLocalBounds());
    }
    noteRunPanel->toFront (true);
    // The settings panel stays above the run panel.
    if (audioSettingsPanel != nullptr)
        audioSettingsPanel->toFront (false);
    repaint();
}

// Deferred like the settings panel's: never deleted from inside its own button callback. A run
// goes on without the panel; RUN shows it again.
void Editor::closeNoteRunPanel()
{
    // The SafePointer skips the reset if the editor was deleted before the message ran.
    juce::MessageManager::callAsync ([safeThis = SafePointer<Editor> (this)]
    {
        if (auto* editor = safeThis.getComponent())
        {
            editor->noteRunPanel.reset();
            editor->repaint();
        }
    });
}
