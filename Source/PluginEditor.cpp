#include "PluginEditor.h"
#include "NoteRunPanel.h"

#include "AudioSettingsPanel.h"
#include "BinaryData.h"
#include "EditorStyle.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <array>
#include <cmath>
#include <functional>

using Editor = OstrelautosamplerAudioProcessorEditor;

namespace
{
constexpr int gridColumns = OstrelautosamplerAudioProcessor::maxVelocityLayers;
constexpr int gridRows = OstrelautosamplerAudioProcessor::maxRoundRobins;

const juce::Colour panelText { 0xff86c1d9 };
const juce::Colour cellGold { 0xffd5bf7a };
const juce::Colour deepRed { 0xff8f2f2f };
const juce::Colour failureRed { 0xffe2675f };
constexpr int saveStatusFullTicks = 150, saveStatusFadeTicks = 15; // about 5 s, then 0.5 s

//==============================================================================
// The embedded Inter faces, loaded once per framework lifetime. A host may shut the framework
// down (last instance gone) and start it again in the same process; its font list forgets the
// faces then, so the registry goes with it and registers them anew with the next editor.
struct PluginTypefaceRegistry : private juce::DeletedAtShutdown
{
    juce::Typeface::Ptr regularTypeface = juce::Typeface::createSystemTypefaceFor (
        BinaryData::InterRegular_font, (size_t) BinaryData::InterRegular_fontSize);
    juce::Typeface::Ptr boldTypeface = juce::Typeface::createSystemTypefaceFor (
        BinaryData::InterBold_font, (size_t) BinaryData::InterBold_fontSize);

    ~PluginTypefaceRegistry() override { clearSingletonInstance(); }

    bool holdsBothFaces() const noexcept { return regularTypeface != nullptr && boldTypeface != nullptr; }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL_INLINE (PluginTypefaceRegistry)
};

// Message thread only.
PluginTypefaceRegistry& getPluginTypefaceRegistry()
{
    return *PluginTypefaceRegistry::getInstance();
}

//==============================================================================
// The 12 x 5 cell layout inside the grid rectangle, shared by painting and hit testing.
struct GridGeometry
{
    explicit GridGeometry (juce::Rectangle<int> bounds)
        : x ((float) bounds.getX()), y ((float) bounds.getY()),
          gap (std::max (1.0f, (float) bounds.getWidth() * 4.0f / 532.0f)),
          cellWidth (((float) bounds.getWidth() - 11.0f * gap) / 12.0f),
          cellHeight (((float) bounds.getHeight() - 4.0f * gap) / 5.0f)
    {
    }

    juce::Rectangle<float> cell (int column, int row) const
    {
        return { x + (float) column * (cellWidth + gap), y + (float) row * (cellHeight + gap), cellWidth, cellHeight };
    }

    // Index of the span that holds `p`, or -1 when it falls in a gap or outside.
    static int spanAt (float p, float origin, float size, float pitch, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            const float start = origin + (float) i * pitch;
            if (start <= p && p < start + size)
                return i;
        }
        return -1;
    }

    int rowAt (float py, int rows) const        { return spanAt (py, y, cellHeight, cellHeight + gap, rows); }
    int columnAt (float px, int columns) const  { return spanAt (px, x, cellWidth, cellWidth + gap, columns); }

    float x, y, gap, cellWidth, cellHeight;
};

bool isInside (juce::Rectangle<int> area, juce::Point<float> p)
{
    return area.toFloat().contains (p);
}

float propertyAsFloat (const juce::Component& c, const juce::Identifier& name, float fallback)
{
    return (float) (double) c.getProperties().getWithDefault (name, fallback);
}

bool propertyAsBool (const juce::Component& c, const juce::Identifier& name)
{
    return (bool) c.getProperties().getWithDefault (name, false);
}

// Meter colour of a 3 dB band, from its middle level.
juce::Colour meterSegmentColour (float middleDb)
{
    const juce::Colour green { 0xff44bf35 }, yellow { 0xffc6bf3c }, orange { 0xffd88926 };
    if (middleDb > 0.0f)
        return juce::Colour (0xff9b292d);
    if (middleDb >= -12.0f)
        return yellow.interpolatedWith (orange, (middleDb + 12.0f) / 12.0f);
    if (middleDb >= -36.0f)
        return green.interpolatedWith (yellow, (middleDb + 36.0f) / 24.0f);
    return green;
}

juce::Colour cellBaseColour (int column)
{
    return cellGold.interpolatedWith (deepRed, (float) column / 11.0f);
}
} // namespace

//==============================================================================
Editor::OstrelautosamplerAudioProcessorEditor (OstrelautosamplerAudioProcessor& p)
    : AudioProcessorEditor (&p), audioProcessor (p)
{
    if (getPluginTypefaceRegistry().holdsBothFaces())
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypefaceName ("Inter");

    if (auto* holder = juce::StandalonePluginHolder::getInstance())
        holder->getMuteInputValue().setValue (false);

    backgroundImage = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    logoDrawable = juce::Drawable::createFromImageData (BinaryData::ventoralogo_svg, (size_t) BinaryData::ventoralogo_svgSize);

    configureButton (listenButton);
    configureButton (clearButton);
    configureButton (saveButton);
    applyOutlinedStyle (saveButton);
    listenButton.setColour (juce::TextButton::buttonOnColourId, deepRed);
    listenButton.setColour (juce::TextButton::textColourOnId, cream);
    listenButton.setClickingTogglesState (true);

    listenButton.onClick = [this] { toggleListening(); };
    clearButton.onClick = [this] { clearCaptures(); };
    saveButton.onClick = [this] { beginSave(); };
    configureButton (runButton);
    applyOutlinedStyle (runButton);
    runButton.onClick = [this] { showNoteRunPanel(); };
    addAndMakeVisible (runButton);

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
        s.slider.setValue (s.value, juce::dontSendNotification);
    }
    velocitySlider.onValueChange = [this] { matrixDimensionsChanged(); };
    roundRobinSlider.onValueChange = [this] { matrixDimensionsChanged(); };
    retriggerSlider.onValueChange = [this] { retriggerChanged(); };

    for (const auto& s : steppers)
    {
        addAndMakeVisible (s.slider);
        addAndMakeVisible (s.label);
    }
    for (const auto& s : steppers)
    {
        s.slider.setVisible (false);
        s.label.setVisible (false);
    }

    addChildComponent (aboutOverlay);
    aboutOverlay.toFront (false);
    addChildComponent (notice);

    setSize (700, 304);
    startTimer (33);
    updateControlState();
    repaintChangedParts(); // the first frame paints everything anyway: this only records it
}

Editor::~OstrelautosamplerAudioProcessorEditor()
{
    stopTimer();
    endStepperGesture();
    audioSettingsPanel.reset(); // unconfirmed changes are cancelled as the window closes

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
    audioProcessor.setMatrixDimensions ((int) velocitySlider.getValue(), (int) roundRobinSlider.getValue());
    updateControlState();
    repaint();
}

void Editor::retriggerChanged()
{
    audioProcessor.setRetriggerMs ((int) retriggerSlider.getValue());
    repaintClipped (retriggerStepperBounds.expanded (2));
}

void Editor::repaintClipped (juce::Rectangle<int> area)
{
    area = area.getIntersection (getLocalBounds());
    if (! area.isEmpty())
        repaint (area);
}

//==============================================================================
void Editor::resized()
{
    logoBounds = { 23, 21, 120, 36 };
    panelBounds = { 0, 69, 700, 205 };

    aboutOverlay.setBounds (getLocalBounds());
    aboutOverlay.toFront (false);
    notice.setBounds (getLocalBounds());
    if (notice.isVisible())
        notice.toFront (false);

    const int w = getWidth();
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

    const int top = panelBounds.getY(), height = panelBounds.getHeight();
    listenButton.setBounds (7, top + 7, 110, 35);
    clearButton.setBounds (7, top + 46, 110, 35);
    retriggerStepperBounds = { 7, top + 85, 110, 35 };
    velocityStepperBounds = { 7, top + 124, 110, 35 };
    roundRobinStepperBounds = { 7, top + 163, 110, 35 };
    meterBounds = { 124, top + 7, 10, height - 14 };
    matrixBounds = { 141, top + 7, 552, height - 14 };

    retriggerSlider.setBounds (retriggerStepperBounds);
    retriggerLabel.setBounds (retriggerStepperBounds);
    velocitySlider.setBounds (velocityStepperBounds);
    velocityLabel.setBounds (velocityStepperBounds);
    roundRobinSlider.setBounds (roundRobinStepperBounds);
    roundRobinLabel.setBounds (roundRobinStepperBounds);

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

    for (int i = 0; i < OstrelautosamplerAudioProcessor::matrixSize; ++i)
    {
        if (cellFlash[i] > 0.0f)
        {
            cellFlash[i] = std::max (0.0f, cellFlash[i] - 0.055f);
            repaintClipped (cellRepaintArea (i % gridColumns, i / gridColumns));
        }
    }

    repaintChangedParts();
}

// Repaints the meter, the grid and the device notice only where they differ from the last
// frame: an idle window then draws nothing at all.
void Editor::repaintChangedParts()
{
    if (! juce::exactlyEqual (inputLevelDb, painted.meterLevelDb))
    {
        painted.meterLevelDb = inputLevelDb;
        repaintClipped (meterBounds);
    }

    if (shownGrid != painted.grid)
    {
        painted.grid = shownGrid;
        repaintClipped (matrixBounds.expanded (2)); // the listening frame lies just outside the grid
    }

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
    return GridGeometry (matrixBounds).cell (column, row).getSmallestIntegerContainer().expanded (5);
}

// Why LISTEN would capture nothing in the standalone app, and the way out; empty when a
// device with inputs is open.
juce::String Editor::deviceNotice() const
{
    if (! audioProcessor.isTakeProtected())
        return ventora::takeNotProtectedNotice;

    auto* holder = juce::StandalonePluginHolder::getInstance();
    if (holder == nullptr || audioProcessor.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        return {};

    auto* device = holder->deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return "No audio device is open: choose one in SETTINGS";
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
    const bool hasCaptures = instrument ? audioProcessor.getKeyedTake().size() > 0 : (numCaptures > 0 || filledCells > 0);
    clearButton.setEnabled (offerUndo || hasCaptures);
    saveButton.setEnabled (instrument ? hasCaptures : filledCells > 0);
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &velocitySlider, &roundRobinSlider, &retriggerSlider, &velocityLabel, &roundRobinLabel, &retriggerLabel })
        c->setEnabled (true);
}

void Editor::showSetting (juce::Slider& slider, juce::Rectangle<int> panel, int value, int& seen)
{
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
    const float level = peak > 1.0e-9f ? std::max (-100.0f, 20.0f * std::log10 (peak)) : -100.0f;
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
        const float next = inputLevelDb + (target - inputLevelDb) * 0.32f;
        inputLevelDb = (next > target - 0.12f && next < target + 0.12f) ? target : next;
    }
}

//==============================================================================
void Editor::updateAboutOverlay()
{
    const float target = aboutOverlayShown ? 1.0f : 0.0f;
    const float rate = aboutOverlayShown ? 0.22f : 0.34f;
    const float previous = aboutOverlayAlpha;
    aboutOverlayAlpha += (target - aboutOverlayAlpha) * rate;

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
        aboutOverlay.setVisible (aboutOverlayAlpha > 0.0f);
        if (aboutOverlayAlpha > 0.0f)
            aboutOverlay.toFront (false);
    }

    if (std::abs (aboutOverlayAlpha - previous) > 0.001f)
        aboutOverlay.repaint();
}

void Editor::openAboutOverlay()
{
    aboutOverlayShown = true;
    clearManualControlHover();
    aboutOverlay.setVisible (true);
    aboutOverlay.toFront (false);
    aboutOverlay.repaint();
}

void Editor::AboutOverlayComponent::mouseDown (const juce::MouseEvent&)
{
    if (owner.aboutOverlayShown)
    {
        owner.aboutOverlayShown = false;
        repaint();
    }
}

void Editor::AboutOverlayComponent::paint (juce::Graphics& g)
{
    const float a = juce::jlimit (0.0f, 1.0f, owner.aboutOverlayAlpha);
    const auto panel = owner.panelBounds;
    if (panel.getWidth() <= 0 || panel.getHeight() <= 0 || a <= 0.0f)
        return;

    g.setColour (black.withMultipliedAlpha (0.72f * a));
    g.fillRect (panel);

    const auto card = panel.toFloat().reduced (18.0f, 14.0f).reduced (14.0f, 8.0f);
    g.setColour (juce::Colour (0xf2e8d1u).withAlpha (0.18f * a));
    g.fillRoundedRectangle (card, 10.0f);
    g.setColour (juce::Colour (0xd5bf7au).withAlpha (0.45f * a));
    g.drawRoundedRectangle (card, 10.0f, 1.0f);

    const auto textArea = card.toNearestInt().reduced (16, 14);
    auto area = textArea;
    const auto logoBand = area.removeFromTop (38);
    if (owner.logoDrawable != nullptr)
        owner.logoDrawable->drawWithin (g, logoBand.toFloat(), juce::RectanglePlacement::centred, a);

    const juce::Colour textColour (0xf6f1e2u);
    area.removeFromTop (8);
    g.setFont (plainFont (12.0f));
    g.setColour (textColour.withAlpha (0.95f * a));
    g.drawFittedText ("Version " JucePlugin_VersionString, area.removeFromTop (20), juce::Justification::centred, 1);
    area.removeFromTop (6);
    g.drawFittedText ("Ventora Sampler: play single hits, keep them sorted by loudness, save them as WAV files.",
                      area.removeFromTop (22), juce::Justification::centred, 1);

    g.setFont (plainFont (11.0f));
    g.setColour (textColour.withAlpha (0.85f * a));
    g.drawFittedText ("Made with JUCE. Set in Inter by Rasmus Andersson (SIL Open Font License).",
                      area.removeFromBottom (18), juce::Justification::centred, 1);
}

//==============================================================================
void Editor::paint (juce::Graphics& g)
{
    g.fillAll (black);
    paintBackground (g);

    g.setColour (black);
    g.fillRect (panelBounds);

    if (logoDrawable != nullptr && ! logoBounds.isEmpty())
        logoDrawable->drawWithin (g, logoBounds.toFloat(), juce::RectanglePlacement::centred, 1.0f);
    paintSaveStatus (g);

    drawStepperPanel (g, velocityStepperBounds, "VELOCITY", (int) velocitySlider.getValue(), velocityStepperHovered);
    drawStepperPanel (g, roundRobinStepperBounds, "ROUND-ROBIN", (int) roundRobinSlider.getValue(), roundRobinStepperHovered);
    drawStepperPanel (g, retriggerStepperBounds, "RETRIGGER", (int) retriggerSlider.getValue(), retriggerStepperHovered);

    if (g.clipRegionIntersects (meterBounds))
        paintMeter (g);
    if (g.clipRegionIntersects (matrixBounds.expanded (2)))
        paintGrid (g);

    if (currentDeviceNotice.isNotEmpty())
    {
        g.setFont (plainFont (11.0f));
        g.setColour (optionsGold.withAlpha (0.9f));
        g.drawFittedText (currentDeviceNotice, deviceNoticeBounds(), juce::Justification::centred, 1, 0.8f);
    }
}

void Editor::paintBackground (juce::Graphics& g) const
{
    if (! backgroundImage.isValid())
    {
        paintFallbackBands (g);
        return;
    }
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImage (backgroundForScale (g.getInternalContext().getPhysicalPixelScaleFactor()),
                 getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
}

// The picture resampled once to the device pixels it covers, so each frame is a plain copy
// rather than a high-quality reduction of the full-size image.
const juce::Image& Editor::backgroundForScale (float scale) const
{
    const int w = juce::roundToInt ((float) getWidth() * scale), h = juce::roundToInt ((float) getHeight() * scale);
    if (w <= 0 || h <= 0 || w > backgroundImage.getWidth() || h > backgroundImage.getHeight())
        return backgroundImage;

    if (scaledBackground.getWidth() != w || scaledBackground.getHeight() != h)
        scaledBackground = backgroundImage.rescaled (w, h, juce::Graphics::highResamplingQuality);
    return scaledBackground;
}

void Editor::paintFallbackBands (juce::Graphics& g) const
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    const float headerBottom = 0.26f * h, footerTop = 0.74f * h;

    juce::ColourGradient header (juce::Colour (0xff34312b), w / 2, 0.0f, juce::Colour (0xff020304), w / 2, headerBottom, false);
    header.addColour (0.44, juce::Colour (0xff171714));
    g.setGradientFill (header);
    g.fillRect (juce::Rectangle<float> (0.0f, 0.0f, w, headerBottom));

    juce::ColourGradient footer (juce::Colour (0xff020304), w / 2, footerTop, juce::Colour (0xff302d27), w / 2, h, false);
    footer.addColour (0.42, juce::Colour (0xff12120f));
    g.setGradientFill (footer);
    g.fillRect (juce::Rectangle<float> (0.0f, footerTop, w, h - footerTop));

    g.setColour (juce::Colour (0xb8252a2e));
    g.drawLine (0.0f, headerBottom, w, headerBottom, 1.0f);
    g.drawLine (0.0f, footerTop, w, footerTop, 1.0f);

    g.setColour (juce::Colour (0xdb07090c));
    g.fillRect (juce::Rectangle<float> (0.0f, headerBottom + 1.0f, w, 0.48f * h - 2.0f));
}

void Editor::paintMeter (juce::Graphics& g) const
{
    if (meterBounds.isEmpty())
        return;

    const float level = juce::jlimit (-60.0f, 12.0f, inputLevelDb);
    const auto x = (float) meterBounds.getX(), w = (float) meterBounds.getWidth();
    const float faceWidth = std::max (w - 2.0f, 0.0f);
    const int firstTop = meterBounds.getY() + meterBounds.getHeight() / 2 - 94;

    for (int i = 0; i < 24; ++i)
    {
        const float topDb = 12.0f - 3.0f * (float) i, bottomDb = topDb - 3.0f;
        const auto c = meterSegmentColour ((topDb + bottomDb) / 2.0f);
        const juce::Rectangle<float> segment (x, (float) (firstTop + 8 * i), w, 4.0f);
        const float segmentTop = segment.getY();

        g.setColour (black);
        g.fillRect (segment);
        g.setColour (c.withMultipliedAlpha (0.13f));
        g.fillRect (juce::Rectangle<float> (x + 1.0f, segmentTop + 0.75f, faceWidth, 2.5f));

        const float f = juce::jlimit (0.0f, 1.0f, (level - bottomDb) / (topDb - bottomDb));
        if (f > 0.0f)
        {
            const float litTop = segmentTop + 3.25f - 2.5f * f;
            const juce::Rectangle<float> lit (x + 1.0f, litTop, faceWidth, 2.5f * f);
            juce::ColourGradient face (c.darker (0.45f).withMultipliedAlpha (0.72f), lit.getX(), lit.getCentreY(),
                                       c.brighter (0.26f).withMultipliedAlpha (0.88f), lit.getRight(), lit.getCentreY(), false);
            face.addColour (0.52, c.withMultipliedAlpha (0.96f));
            g.setGradientFill (face);
            g.fillRect (lit);
            g.setColour (c.brighter (0.45f).withMultipliedAlpha (0.18f * f));
            g.drawLine (x + 2.0f, litTop + 0.5f, x + faceWidth, litTop + 0.5f, 1.0f);
        }

        g.setColour (c.withMultipliedAlpha (0.82f));
        g.drawRect (segment, 1.0f);
    }
}

void Editor::paintGrid (juce::Graphics& g) const
{
    if (matrixBounds.getWidth() < 1 || matrixBounds.getHeight() < 1)
        return;

    const GridGeometry grid (matrixBounds);
    const float cw = grid.cellWidth, ch = grid.cellHeight;
    const float t = std::max (1.0f, 0.035f * ch);
    const float t2 = std::max (1.0f, 1.4f * t);
    const float iw = std::max (cw - 2.0f * t, 0.0f), ih = std::max (ch - 2.0f * t, 0.0f);

    const auto font = boldFont (juce::jlimit (7.3f, 44.0f, 0.23f * ch));
    const int insetX = juce::roundToInt (0.04f * cw), insetY = juce::roundToInt (0.04f * ch);
    const int textWidth = std::max (0, juce::roundToInt (cw) - 2 * insetX);
    const int textHeight = std::max (0, juce::roundToInt (ch) - 2 * insetY);

    const int columns = audioProcessor.getVelocityLayers(), rows = audioProcessor.getRoundRobins();
    const auto matrix = audioProcessor.getMatrixSnapshot();

    for (int r = 0; r < gridRows; ++r)
    {
        for (int c = 0; c < gridColumns; ++c)
        {
            const auto cell = grid.cell (c, r);
            if (! g.clipRegionIntersects (cell.getSmallestIntegerContainer().expanded (5)))
                continue;
            const bool active = c < columns && r < rows;
            OstrelautosamplerAudioProcessor::CaptureInfo info;
            const bool occupied = active && audioProcessor.getCaptureInfo (matrix[(size_t) (r * gridColumns + c)], info);
            const auto base = cellBaseColour (c);

            g.setColour (! active ? juce::Colour (0xff090b0f) : base.interpolatedWith (black, occupied ? 0.74f : 0.83f));
            g.fillRect (cell);
            g.setColour (base.withMultipliedAlpha (! active ? 0.26f : (occupied ? 0.92f : 0.74f)));
            g.drawRect (cell, t);

            if (! occupied)
                continue;

            const float flash = cellFlash[r * gridColumns + c];
            if (flash > 0.001f)
            {
                const auto highlight = base.interpolatedWith (juce::Colours::white, 0.35f);
                const juce::Rectangle<float> inner (cell.getX() + t, cell.getY() + t, iw, ih);
                juce::Path innerPath;
                innerPath.addRectangle (inner);
                juce::DropShadow (highlight.withMultipliedAlpha (0.8f * flash), 4, {}).drawForPath (g, innerPath);
                g.setColour (highlight.withMultipliedAlpha (0.35f * flash));
                g.fillRect (inner);
                g.setColour (highlight.withMultipliedAlpha (0.92f * flash));
                g.drawRect (juce::Rectangle<float> (cell.getX() + t / 2, cell.getY() + t / 2,
                                                    std::max (cw - t, 0.0f), std::max (ch - t, 0.0f)), t2);
            }

            g.setColour (juce::Colour (0xdbf1ead7));
            g.setFont (font);
            g.drawFittedText (formatPeakText (info.peak),
                              { juce::roundToInt (cell.getX()) + insetX, juce::roundToInt (cell.getY()) + insetY, textWidth, textHeight },
                              juce::Justification::centred, 1, 0.64f);
        }
    }

    if (audioProcessor.isListening())
    {
        g.setColour (juce::Colour (0xe68f2f2f));
        g.drawRect (matrixBounds.expanded (2), 2);
    }
}

juce::String Editor::formatPeakText (float peak)
{
    const float db = peak > 0.000001f ? juce::jlimit (-60.0f, 12.0f, 20.0f * std::log10 (peak)) : -60.0f;
    return (db > 0.0f ? "+" : "") + juce::String (db, 1);
}

void Editor::drawStepperPanel (juce::Graphics& g, juce::Rectangle<int> bounds, const juce::String& label,
                               int value, bool highlighted)
{
    if (bounds.isEmpty())
        return;

    const int x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();
    const float s = (float) h / 33.0f;
    const auto shape = bounds.toFloat().reduced (0.5f);
    const float corner = 3.0f * s;

    g.setColour (black);
    g.fillRoundedRectangle (shape, corner);
    if (highlighted)
    {
        g.setColour (controlBlue.withMultipliedAlpha (0.13f));
        g.fillRoundedRectangle (shape, corner);
    }
    g.setColour (controlBlue.withMultipliedAlpha (0.88f));
    g.drawRoundedRectangle (shape, corner, std::max (s, 1.0f));

    const auto px = [s] (float units) { return juce::roundToInt (units * s); };

    g.setFont (plainFont (6.0f * s));
    g.setColour (juce::Colour (0xeb86c1d9));
    g.drawFittedText (label, { x, y + px (6), w, std::max (0, px (8)) }, juce::Justification::centred, 1, 0.72f);

    g.setFont (plainFont (12.0f * s));
    g.setColour (panelText);
    const int glyphWidth = px (28), glyphHeight = std::max (0, h - 2 * px (2));
    g.drawFittedText ("-", { x, y + px (2), glyphWidth, glyphHeight }, juce::Justification::centred, 1);
    g.drawFittedText ("+", { x + w - glyphWidth, y + px (2), glyphWidth, glyphHeight }, juce::Justification::centred, 1);
    g.drawFittedText (juce::String (value), { x + glyphWidth, y + px (14), std::max (0, w - 2 * glyphWidth), std::max (0, px (16)) },
                      juce::Justification::centred, 1, 0.82f);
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
    if (logoDrawable != nullptr && isInside (logoBounds, p))
    {
        if (! aboutOverlayShown)
            openAboutOverlay();
        return;
    }

    // Only the left button steps; other buttons on a stepper do nothing at all.
    juce::Rectangle<int> panel;
    if (! e.mods.isLeftButtonDown() && stepperAt (p, panel) != nullptr)
        return;

    if (handleStepperClick (p, velocityStepperBounds, velocitySlider)
        || handleStepperClick (p, roundRobinStepperBounds, roundRobinSlider)
        || handleStepperClick (p, retriggerStepperBounds, retriggerSlider))
        return;

    if (currentDeviceNotice.isNotEmpty() && audioProcessor.isTakeProtected() && isInside (deviceNoticeBounds(), p))
    {
        showStandaloneAudioSettings();
        return;
    }

    previewMatrixCellAt (p, true);
}

void Editor::mouseDrag (const juce::MouseEvent& e)
{
    updateManualControlHover (e.position);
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
    lastPreviewedColumn = lastPreviewedRow = -1;
    endStepperGesture();
}

// A wheel notch steps once; a touchpad's small deltas add up to steps.
void Editor::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    juce::Rectangle<int> panel;
    auto* slider = stepperAt (e.position, panel);
    if (slider == nullptr || ! slider->isEnabled())
    {
        wheelAccumulator = 0.0f;
        Component::mouseWheelMove (e, wheel);
        return;
    }

    if (slider != wheelSlider)
    {
        wheelSlider = slider;
        wheelAccumulator = 0.0f;
    }

    const float delta = wheel.isReversed ? -wheel.deltaY : wheel.deltaY;
    if (! wheel.isSmooth)
    {
        if (delta > 0.0f || delta < 0.0f)
            stepSlider (*slider, delta > 0.0f ? 1 : -1);
        return;
    }

    constexpr float deltaPerStep = 0.12f;
    wheelAccumulator += delta;
    const int steps = (int) (wheelAccumulator / deltaPerStep);
    if (steps != 0)
    {
        wheelAccumulator -= (float) steps * deltaPerStep;
        stepSlider (*slider, steps);
    }
}

juce::Slider* Editor::stepperAt (juce::Point<float> p, juce::Rectangle<int>& panel)
{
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

    const float zone = 0.32f * (float) panel.getWidth();
    const int direction = p.x < (float) panel.getX() + zone ? -1
                        : (p.x > (float) panel.getRight() - zone ? 1 : 0);

    endStepperGesture();
    stepperGesture.slider = &slider;
    stepperGesture.panel = panel;
    stepperGesture.direction = direction;
    stepperGesture.dragOriginY = p.y;

    if (direction != 0 && stepSlider (slider, direction))
        stepperRepeatTimer.startTimer (stepperRepeatInterval (0));
    return true;
}

// Moves the slider by whole steps within its range, with synchronous notification so that the
// processor follows at once. Returns whether the value changed.
bool Editor::stepSlider (juce::Slider& slider, int steps)
{
    const int value = (int) slider.getValue();
    const int step = std::max (1, juce::roundToInt (slider.getInterval()));
    const int newValue = juce::jlimit ((int) slider.getMinimum(), (int) slider.getMaximum(), value + steps * step);
    if (newValue == value)
        return false;

    slider.setValue (newValue, juce::sendNotificationSync);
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
    if (repeatsDone == 0)
        return 400;
    return std::max (40, juce::roundToInt (150.0 * std::pow (0.8, repeatsDone - 1)));
}

void Editor::repeatStepperPress()
{
    auto& gesture = stepperGesture;
    if (gesture.slider == nullptr || gesture.direction == 0 || gesture.dragging
        || ! gesture.slider->isEnabled() || ! stepSlider (*gesture.slider, gesture.direction))
    {
        stepperRepeatTimer.stopTimer(); // at the end of the range, or the press has turned into a drag
        return;
    }
    stepperRepeatTimer.startTimer (stepperRepeatInterval (++gesture.repeatsDone));
}

// Up from the press raises the value one step per 6 pixels, down lowers it; the drag starts
// once the pointer has moved 4 pixels.
void Editor::dragStepper (juce::Point<float> p)
{
    auto& gesture = stepperGesture;
    if (! gesture.dragging)
    {
        if (std::abs (p.y - gesture.dragOriginY) < 4.0f)
            return;
        gesture.dragging = true;
        gesture.dragBaseValue = (int) gesture.slider->getValue();
        stepperRepeatTimer.stopTimer();
    }

    constexpr float pixelsPerStep = 6.0f;
    const int steps = (int) ((gesture.dragOriginY - p.y) / pixelsPerStep);
    const int step = std::max (1, juce::roundToInt (gesture.slider->getInterval()));
    stepSlider (*gesture.slider, (gesture.dragBaseValue + steps * step - (int) gesture.slider->getValue()) / step);
}

void Editor::endStepperGesture()
{
    stepperRepeatTimer.stopTimer();
    stepperGesture = {};
}

void Editor::updateManualControlHover (juce::Point<float> p)
{
    if (aboutOverlay.isVisible())
    {
        clearManualControlHover();
        return;
    }

    const bool velocity = isInside (velocityStepperBounds, p);
    const bool roundRobin = isInside (roundRobinStepperBounds, p);
    const bool retrigger = isInside (retriggerStepperBounds, p);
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
    for (auto panel : { velocityStepperBounds, roundRobinStepperBounds, retriggerStepperBounds })
        if (! panel.isEmpty())
            area = area.getUnion (panel);
    repaintClipped (area.expanded (2));
}

bool Editor::previewMatrixCellAt (juce::Point<float> p, bool isClick)
{
    const auto forgetLastPreview = [this] { lastPreviewedColumn = lastPreviewedRow = -1; return false; };

    const int columns = audioProcessor.getVelocityLayers(), rows = audioProcessor.getRoundRobins();
    if (columns <= 0 || rows <= 0)
        return forgetLastPreview();

    const GridGeometry grid (matrixBounds);
    const int r = grid.rowAt (p.y, rows);
    const int c = r >= 0 ? grid.columnAt (p.x, columns) : -1;
    if (c < 0)
        return forgetLastPreview();

    const int entry = audioProcessor.getMatrixSnapshot()[(size_t) (r * gridColumns + c)];
    if (entry < 0 || entry >= audioProcessor.getNumCaptures())
        return forgetLastPreview();

    if (! isClick && c == lastPreviewedColumn && r == lastPreviewedRow)
        return true;

    audioProcessor.startCellPreview (c, r);
    lastPreviewedColumn = c;
    lastPreviewedRow = r;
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
        folder = juce::File::isAbsolutePath (stored) ? juce::File (stored) : juce::File();
    }
    return folder.isDirectory() ? folder : juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
}

void rememberSaveFolder (const juce::File& chosen)
{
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
    fileChooser = std::make_unique<juce::FileChooser> ("Save autosamples as", initialFile, "*.wav", true, false, nullptr);

    // No overwrite warning: the typed name is never written; finishSave asks about the files
    // that would be replaced instead.
    const auto chooserFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles;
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
    if (editor == nullptr || chosen == juce::File())
        return;

    const auto folder = chosen.getParentDirectory();
    const auto base = chosen.getFileNameWithoutExtension();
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
                             if (editor != nullptr && choice == "Replace")
                                 editor->runSave (folder, base);
                         });
}

void Editor::runSave (const juce::File& folder, const juce::String& baseName)
{
    const auto result = audioProcessor.exportSamples (folder, baseName);
    updateControlState();
    showSaveOutcome (folder, result);
    repaint();
}

void Editor::showSaveOutcome (const juce::File& folder, const ventora::ExportResult& result)
{
    saveStatusText = result.message;
    saveStatusFailed = ! result.everythingWritten();
    saveStatusTicks = 0;

    if (! saveStatusFailed)
        return;

    juce::String body = "Folder: " + folder.getFullPathName() + "\n" + result.message;
    if (result.message == "Cannot create output folder")
        body << " (it may be read-only, or a file of that name is in the way).";
    const int shown = std::min (3, result.failures.size());
    for (int i = 0; i < shown; ++i)
        body << "\n" << result.failures[i];
    if (result.failures.size() > shown)
        body << "\n... and " << (result.failures.size() - shown) << " more";

    const auto title = result.cellsWritten > 0 ? juce::String ("Not everything was saved") : juce::String ("Nothing was saved");
    notice.show (title, body, { "OK" }, nullptr);
}

// A good outcome stays about five seconds, then fades; a failure stays until the next save.
void Editor::updateSaveStatus()
{
    if (saveStatusText.isEmpty() || saveStatusFailed)
        return;
    if (++saveStatusTicks >= saveStatusFullTicks + saveStatusFadeTicks)
        saveStatusText = {};
}

void Editor::paintSaveStatus (juce::Graphics& g) const
{
    if (saveStatusText.isEmpty())
        return;
    float alpha = 1.0f;
    if (! saveStatusFailed && saveStatusTicks > saveStatusFullTicks)
        alpha = 1.0f - (float) (saveStatusTicks - saveStatusFullTicks) / (float) saveStatusFadeTicks;

    const int left = logoBounds.getRight() + 16;
    const juce::Rectangle<int> area { left, runButton.getY(), runButton.getX() - 12 - left, runButton.getHeight() };
    g.setFont (plainFont (13.0f));
    g.setColour ((saveStatusFailed ? failureRed : cream).withMultipliedAlpha (alpha));
    g.drawFittedText (saveStatusText, area, juce::Justification::centredRight, 1);
}

void Editor::askBeforeDiscarding (int unsavedCaptures, std::function<void()> onQuit)
{
    notice.show ("Discard " + juce::String (unsavedCaptures) + (unsavedCaptures == 1 ? " unsaved capture?" : " unsaved captures?"),
                 "Captures live only in memory: everything captured or re-dealt since the last save is lost when the app quits.",
                 { "Cancel", "Quit" },
                 [quit = std::move (onQuit)] (const juce::String& choice)
                 {
                     if (choice == "Quit" && quit)
                         quit();
                 });
}

void Editor::showNotice (const juce::String& title, const juce::String& body, const juce::StringArray& buttonTexts,
                         std::function<void (const juce::String&)> onChoice)
{
    notice.show (title, body, buttonTexts, std::move (onChoice));
}

//==============================================================================
void Editor::NoticeComponent::show (const juce::String& newTitle, const juce::String& newBody,
                                    const juce::StringArray& buttonTexts, std::function<void (const juce::String&)> callback)
{
    title = newTitle;
    body = newBody;
    onChoice = std::move (callback);
    buttons.clear();
    for (const auto& text : buttonTexts)
    {
        auto* b = buttons.add (new juce::TextButton (text));
        owner.configureButton (*b);
        owner.applyOutlinedStyle (*b);
        b->onClick = [this, text]
        {
            // The callback may show another notice, so it is taken before dismissing.
            auto callbackNow = std::move (onChoice);
            dismiss();
            if (callbackNow)
                callbackNow (text);
        };
        addAndMakeVisible (b);
    }
    setVisible (true);
    toFront (false);
    resized();
    repaint();
}

void Editor::NoticeComponent::dismiss()
{
    onChoice = nullptr;
    // Deleted later: dismiss runs inside a button's own click.
    for (auto* b : buttons)
        b->setLookAndFeel (nullptr);
    auto old = std::make_shared<juce::OwnedArray<juce::TextButton>>();
    old->swapWith (buttons);
    for (auto* b : *old)
        b->setVisible (false);
    juce::MessageManager::callAsync ([old] {});
    setVisible (false);
}

juce::TextButton* Editor::NoticeComponent::findButton (const juce::String& text) const
{
    for (auto* b : buttons)
        if (b->getButtonText() == text)
            return b;
    return nullptr;
}

juce::Rectangle<int> Editor::NoticeComponent::cardBounds() const
{
    return owner.panelBounds.reduced (70, 22);
}

void Editor::NoticeComponent::resized()
{
    auto row = cardBounds().reduced (18, 14).removeFromBottom (28);
    for (int i = buttons.size(); --i >= 0;)
    {
        buttons[i]->setBounds (row.removeFromRight (96));
        row.removeFromRight (10);
    }
}

void Editor::NoticeComponent::paint (juce::Graphics& g)
{
    g.setColour (black.withAlpha (0.72f));
    g.fillRect (owner.panelBounds);

    const auto card = cardBounds();
    g.setColour (juce::Colour (0xff11130f));
    g.fillRoundedRectangle (card.toFloat(), 6.0f);
    g.setColour (optionsGold);
    g.drawRoundedRectangle (card.toFloat().reduced (0.5f), 6.0f, 1.0f);

    auto area = card.reduced (18, 14);
    g.setFont (boldFont (15.0f));
    g.setColour (cream);
    g.drawFittedText (title, area.removeFromTop (22), juce::Justification::centredLeft, 1);
    area.removeFromTop (6);
    area.removeFromBottom (36);
    g.setFont (plainFont (12.0f));
    g.setColour (cream.withAlpha (0.85f));
    g.drawFittedText (body, area, juce::Justification::topLeft, 7, 1.0f);
}


void Editor::showStandaloneAudioSettings()
{
    if (audioSettingsPanel != nullptr)
    {
        audioSettingsPanel->toFront (true);
        return;
    }

    auto* holder = juce::StandalonePluginHolder::getInstance();
    if (holder == nullptr)
        return;

    if (aboutOverlayShown)
    {
        aboutOverlayShown = false;
        aboutOverlay.repaint();
    }
    aboutOverlayAlpha = 0.0f;
    aboutOverlay.setVisible (false);

    audioSettingsPanel = createAudioSettingsPanel (*holder, [safeThis = SafePointer<Editor> (this)]
    {
        if (auto* editor = safeThis.getComponent())
            editor->closeStandaloneAudioSettings();
    });
    addAndMakeVisible (*audioSettingsPanel);
    audioSettingsPanel->setBounds (getLocalBounds());
    audioSettingsPanel->toFront (true);
    repaint();
}

// Deferred, so that the panel is never deleted from inside its own button callback.
void Editor::closeStandaloneAudioSettings()
{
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
    if (audioSettingsPanel != nullptr)
        audioSettingsPanel->toFront (false);
    repaint();
}

// Deferred like the settings panel's: never deleted from inside its own button callback. A run
// goes on without the panel; RUN shows it again.
void Editor::closeNoteRunPanel()
{
    juce::MessageManager::callAsync ([safeThis = SafePointer<Editor> (this)]
    {
        if (auto* editor = safeThis.getComponent())
        {
            editor->noteRunPanel.reset();
            editor->repaint();
        }
    });
}

//==============================================================================
void Editor::HeaderControlLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                             bool isMouseOver, bool isButtonDown)
{
    const auto r = button.getLocalBounds().toFloat().reduced (0.5f);
    const float corner = propertyAsFloat (button, "buttonCornerSize", 3.0f);
    const auto on = button.findColour (juce::TextButton::buttonOnColourId);
    const auto accent = propertyAsBool (button, "borderUsesButtonColour") ? button.findColour (juce::TextButton::buttonColourId)
                                                                          : controlBlue;
    const bool enabled = button.isEnabled();

    juce::Colour outline;
    if (button.getToggleState())
    {
        g.setColour (on.withMultipliedAlpha (propertyAsFloat (button, "activeFillAlpha", 0.14f)));
        g.fillRoundedRectangle (r, corner);
        outline = on.withMultipliedAlpha (0.92f);
    }
    else
    {
        outline = accent.withMultipliedAlpha (enabled ? propertyAsFloat (button, "borderAlpha", 0.88f) : 0.32f);
        if (! propertyAsBool (button, "transparentFill"))
        {
            g.setColour (juce::Colour (0x9e020304));
            g.fillRoundedRectangle (r, corner);
        }
    }

    if (enabled && (isMouseOver || isButtonDown))
    {
        const float k = isButtonDown ? propertyAsFloat (button, "pressedFillAlpha", 0.22f)
                                     : propertyAsFloat (button, "hoverFillAlpha", 0.13f);
        if (k > 0.0f)
        {
            g.setColour (accent.withMultipliedAlpha (k));
            g.fillRoundedRectangle (r, corner);
        }
    }

    g.setColour (outline);
    g.drawRoundedRectangle (r, corner, 1.0f);
}

juce::Font Editor::HeaderControlLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    return boldFont (juce::jlimit (10.0f, 16.0f, 0.43f * (float) buttonHeight));
}

void Editor::HeaderControlLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const bool enabled = button.isEnabled();
    const auto textColour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                                       : juce::TextButton::textColourOffId)
                                .withMultipliedAlpha (enabled ? 1.0f : 0.42f);
    const int w = button.getWidth(), h = button.getHeight();
    const juce::Rectangle<int> area (4, 2, std::max (0, w - 8), std::max (0, h - 4));
    const auto text = button.getButtonText().toUpperCase();
    const auto* caption = button.getProperties().getVarPointer ("panelLabel");

    if (caption == nullptr)
    {
        g.setFont (getTextButtonFont (button, h));
        g.setColour (textColour);
        g.drawFittedText (text, area, juce::Justification::centred, 1, 0.75f);
        return;
    }

    const int captionHeight = std::min (9, area.getHeight());
    g.setFont (plainFont (8.0f));
    g.setColour (juce::Colour (enabled ? 0xd686c1d9 : 0x5786c1d9));
    g.drawFittedText (caption->toString().toUpperCase(), { 4, 2, area.getWidth(), captionHeight },
                      juce::Justification::centred, 1, 0.75f);
    g.setFont (boldFont (12.0f));
    g.setColour (textColour);
    g.drawFittedText (text, { 4, 2 + captionHeight, area.getWidth(), area.getHeight() - captionHeight },
                      juce::Justification::centred, 1, 0.72f);
}

void Editor::HeaderControlLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    if (propertyAsBool (label, "valueLabel"))
    {
        const auto r = label.getLocalBounds().toFloat().reduced (0.5f);
        g.setColour (juce::Colour (0xd105070a));
        g.fillRoundedRectangle (r, 3.0f);
        g.setColour (juce::Colour (0xd92b4f63));
        g.drawRoundedRectangle (r, 3.0f, 1.0f);
    }

    g.setFont (getLabelFont (label));
    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (label.isEnabled() ? 1.0f : 0.42f));
    g.drawFittedText (label.getText(), { 3, 0, std::max (0, label.getWidth() - 6), std::max (0, label.getHeight()) },
                      label.getJustificationType(), 1, 0.78f);
}

juce::Font Editor::HeaderControlLookAndFeel::getLabelFont (juce::Label& label)
{
    return propertyAsBool (label, "valueLabel") ? boldFont (13.0f) : plainFont (9.0f);
}
