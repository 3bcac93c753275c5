#include "EditorHarness.h"

#include <cmath>

using A = EditorTestAccess;

namespace
{
const juce::Colour black { 0xff000000 };

bool isLit (juce::Colour c)   { return std::max ({ c.getRed(), c.getGreen(), c.getBlue() }) >= 90; }
bool isUnlit (juce::Colour c) { return std::max ({ c.getRed(), c.getGreen(), c.getBlue() }) <= 35; }

juce::Colour pixelAt (const juce::Image& image, juce::Point<float> p)
{
    return image.getPixelAt ((int) p.x, (int) p.y);
}
} // namespace

//==============================================================================
TEST (EditorLayout, FixedRectanglesInTheStandaloneAppAndInAPlugInHost)
{
    struct Case { bool standalone; const char* save; bool settingsShown; const char* run; };
    for (const auto& c : { Case { true, "510 23 64 28", true, "446 23 56 28" }, Case { false, "612 23 64 28", false, "548 23 56 28" } })
    {
        SCOPED_TRACE (c.standalone ? "standalone" : "plug-in");
        EditorHarness h ({}, c.standalone);
        auto& e = *h.editor;
        const auto layout = A::layout (e);

        EXPECT_EQ (e.getBounds().toString(), "0 0 700 304");
        EXPECT_EQ (A::saveButton (e).getBounds().toString(), c.save);
        EXPECT_EQ (A::settingsButton (e).isVisible(), c.settingsShown);
        EXPECT_EQ (A::runButton (e).getBounds().toString(), c.run);
        EXPECT_TRUE (A::runButton (e).isVisible());
        if (c.settingsShown)
        {
            EXPECT_EQ (A::settingsButton (e).getBounds().toString(), "582 23 94 28");
        }

        EXPECT_EQ (layout.logo.toString(), "23 21 120 36");
        EXPECT_EQ (layout.panel.toString(), "0 69 700 205");
        EXPECT_EQ (A::listenButton (e).getBounds().toString(), "7 76 110 35");
        EXPECT_EQ (A::clearButton (e).getBounds().toString(), "7 115 110 35");
        EXPECT_EQ (layout.retrigger.toString(), "7 154 110 35");
        EXPECT_EQ (layout.velocity.toString(), "7 193 110 35");
        EXPECT_EQ (layout.roundRobin.toString(), "7 232 110 35");
        EXPECT_EQ (layout.meter.toString(), "124 76 10 191");
        EXPECT_EQ (layout.matrix.toString(), "141 76 552 191");
        EXPECT_EQ (A::overlay (e).getBounds().toString(), "0 0 700 304");

        EXPECT_EQ (A::velocitySlider (e).getBounds(), layout.velocity);
        EXPECT_EQ (A::retriggerSlider (e).getBounds(), layout.retrigger);
        EXPECT_FALSE (A::velocitySlider (e).isVisible());
    }
}

TEST (EditorLayout, CellGeometryFillsTheGridRectangle)
{
    EditorHarness h;
    const auto first = cellCentre (*h.editor, 0, 0), last = cellCentre (*h.editor, 11, 4);
    // 12 x 5 cells with gaps of 552 * 4 / 532: the last cell ends on the grid's far corner.
    const float gap = 552.0f * 4.0f / 532.0f, cw = (552.0f - 11 * gap) / 12, ch = (191.0f - 4 * gap) / 5;
    EXPECT_NEAR (first.x, 141 + cw / 2, 1e-3);
    EXPECT_NEAR (first.y, 76 + ch / 2, 1e-3);
    EXPECT_NEAR (last.x + cw / 2, 693, 1e-3);
    EXPECT_NEAR (last.y + ch / 2, 267, 1e-3);
}

TEST (EditorConstruction, ShowsTheProcessorsSettingsWithoutChangingThem)
{
    auto p = makeEditorProcessor (false);
    p->setMatrixDimensions (8, 3);
    p->setRetriggerMs (120);
    captureClicks (*p, { 0.3f, 0.6f, 0.2f, 0.5f });
    const auto matrix = p->getMatrixSnapshot();

    Editor e (*p);
    EXPECT_EQ (A::velocitySlider (e).getValue(), 8);
    EXPECT_EQ (A::roundRobinSlider (e).getValue(), 3);
    EXPECT_EQ (A::retriggerSlider (e).getValue(), 120);
    EXPECT_EQ (p->getVelocityLayers(), 8);
    EXPECT_EQ (p->getRoundRobins(), 3);
    EXPECT_EQ (p->getMatrixSnapshot(), matrix);
    EXPECT_EQ (A::listenButton (e).getButtonText(), "LISTEN");
}

TEST (EditorConstruction, ClearAndSaveNeedAFilledCell)
{
    for (const auto& clicks : { std::vector<float> {}, std::vector<float> { 0.4f } })
    {
        EditorHarness h (clicks);
        EXPECT_EQ (A::clearButton (*h.editor).isEnabled(), ! clicks.empty());
        EXPECT_EQ (A::saveButton (*h.editor).isEnabled(), ! clicks.empty());
        EXPECT_TRUE (A::listenButton (*h.editor).isEnabled());
    }
}

//==============================================================================
TEST (EditorPainting, PeakTexts)
{
    const std::pair<float, const char*> cases[] = {
        { 0.0f, "-60.0" }, { 0.000001f, "-60.0" }, { 0.0001f, "-60.0" }, { 0.5f, "-6.0" },
        { 1.0f, "0.0" },   { 1.5f, "+3.5" },       { 2.0f, "+6.0" },     { 3.98f, "+12.0" }, { 10.0f, "+12.0" },
    };
    for (const auto& [peak, text] : cases)
        EXPECT_EQ (Editor::formatPeakText (peak), text) << peak;
}

TEST (EditorPainting, CellsShowWhetherTheyAreOccupiedEmptyOrInactive)
{
    EditorHarness h;
    h.processor->setMatrixDimensions (3, 2);
    captureClicks (*h.processor, { 0.3f, 0.4f, 0.5f }); // column-major: (0,0), (0,1), (1,0)
    auto& e = *h.editor;

    A::flash (e, 5, 3) = 1.0f; // inactive cells never show a highlight
    auto image = h.render();
    EXPECT_TRUE (coloursNear (pixelAt (image, cellCorner (e, 0, 0)), juce::Colour (55, 50, 32)));  // occupied, gold
    EXPECT_TRUE (coloursNear (pixelAt (image, cellCorner (e, 1, 0)), juce::Colour (54, 46, 30)));  // occupied, column 1
    EXPECT_TRUE (coloursNear (pixelAt (image, cellCorner (e, 1, 1)), juce::Colour (35, 30, 20)));  // active, empty
    EXPECT_TRUE (coloursNear (pixelAt (image, cellCorner (e, 5, 3)), juce::Colour (9, 11, 15)));   // inactive
    EXPECT_TRUE (coloursNear (pixelAt (image, cellCorner (e, 2, 0)), juce::Colour (34, 28, 18)));  // active, empty, column 2

    // Peak text sits in the middle of an occupied cell only.
    const auto textPixels = [&image] (juce::Point<float> centre)
    {
        int bright = 0;
        for (int dx = -12; dx <= 12; ++dx)
            for (int dy = -4; dy <= 4; ++dy)
                bright += image.getPixelAt ((int) centre.x + dx, (int) centre.y + dy).getBrightness() > 0.6f;
        return bright;
    };
    EXPECT_GT (textPixels (cellCentre (e, 0, 0)), 10);
    EXPECT_EQ (textPixels (cellCentre (e, 1, 1)), 0);
    EXPECT_EQ (textPixels (cellCentre (e, 7, 4)), 0);

    A::flash (e, 0, 0) = 1.0f;
    A::flash (e, 1, 0) = 0.0005f; // below the drawing threshold
    image = h.render();
    const auto flashed = pixelAt (image, cellCorner (e, 0, 0));
    EXPECT_GT (flashed.getRed(), 55 + 60);
    EXPECT_GT (flashed.getBlue(), 32 + 60);
    EXPECT_TRUE (coloursNear (pixelAt (image, cellCorner (e, 1, 0)), juce::Colour (54, 46, 30)));
}

TEST (EditorPainting, MeterLightsTheSegmentsBelowTheLevel)
{
    struct Case { float inputPeak; int firstLit; int halfLit; };
    const Case cases[] = {
        { 0.0f, 24, -1 },                                      // -60 dB: nothing
        { 4.0f, 0, -1 },                                       // +12 dB: everything
        { std::pow (10.0f, -1.5f / 20.0f), 5, 4 },             // -1.5 dB: 0..3 dark, 4 half, 5..23 full
        { std::pow (10.0f, -30.0f / 20.0f), 14, -1 },          // -30 dB: the band from -30 to -33 and below
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inputPeak);
        EditorHarness h;
        if (c.inputPeak > 0.0f)
            playBlock (*h.processor, c.inputPeak);
        h.tick();
        const auto image = h.render();

        for (int i = 0; i < 24; ++i)
        {
            const int top = 77 + 8 * i;
            const auto upper = image.getPixelAt (128, top + 1), lower = image.getPixelAt (128, top + 2);
            if (i == c.halfLit)
            {
                EXPECT_TRUE (isUnlit (upper)) << i;
                EXPECT_TRUE (isLit (lower)) << i;
            }
            else
            {
                const bool lit = i >= c.firstLit;
                EXPECT_EQ (isLit (upper), lit) << i;
                EXPECT_EQ (isLit (lower), lit) << i;
                EXPECT_EQ (isUnlit (lower), ! lit) << i;
            }
        }
    }
}

TEST (EditorPainting, MeterSegmentColoursRunFromRedToGreen)
{
    EditorHarness h;
    playBlock (*h.processor, 4.0f);
    h.tick();
    const auto image = h.render();
    const auto segment = [&image] (int i) { return image.getPixelAt (129, 77 + 8 * i + 2); };

    for (int i : { 0, 3 })
        EXPECT_GT (segment (i).getRed(), 2 * segment (i).getGreen()) << i;      // red above 0 dB
    EXPECT_GT (segment (4).getRed(), segment (4).getGreen() * 13 / 10);            // orange just below 0 dB
    EXPECT_LT (std::abs (segment (7).getRed() - segment (7).getGreen()), 30);       // yellow toward -12 dB
    for (int i : { 16, 23 })
        EXPECT_GT (segment (i).getGreen(), 2 * segment (i).getRed()) << i;      // green below -36 dB
}

TEST (EditorPainting, ListeningFrameSurroundsTheGrid)
{
    EditorHarness h;
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (139, 150), black));

    h.processor->setListening (true);
    const auto image = h.render();
    for (auto p : { juce::Point<int> (139, 150), juce::Point<int> (140, 75), juce::Point<int> (694, 200), juce::Point<int> (400, 268) })
        EXPECT_TRUE (coloursNear (image.getPixelAt (p.x, p.y), juce::Colour (129, 42, 42))) << p.toString();
}

TEST (EditorPainting, HoveredStepperIsWashedInBlue)
{
    EditorHarness h;
    const juce::Point<int> inside (62, 196); // velocity panel, above its caption
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (inside.x, inside.y), black));

    h.move (inside.toFloat());
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (inside.x, inside.y), juce::Colour (0, 19, 25)));
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (62, 157), black)); // retrigger panel: not hovered

    h.move ({ 400.0f, 10.0f });
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (inside.x, inside.y), black));
}

TEST (EditorPainting, FallbackBandsWithoutTheBackgroundImage)
{
    EditorHarness h;
    A::dropBackground (*h.editor);
    const auto image = h.render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (350, 10), juce::Colour (43, 41, 36), 3));   // header gradient
    EXPECT_TRUE (coloursNear (image.getPixelAt (350, 300), juce::Colour (46, 43, 37), 3));  // footer gradient
    EXPECT_TRUE (coloursNear (image.getPixelAt (350, 280), juce::Colour (33, 31, 27), 3));
    EXPECT_TRUE (coloursNear (image.getPixelAt (120, 200), black, 0));                       // the panel stays black
}

TEST (EditorPainting, StepperPanelsShowTheirValues)
{
    // The drawn number is the slider's: compare a panel with its value against one without text.
    EditorHarness h;
    const auto valueArea = [&h] (int value)
    {
        A::retriggerSlider (*h.editor).setValue (value, juce::sendNotificationSync);
        const auto image = h.render();
        int bright = 0;
        for (int x = 37; x < 87; ++x)
            for (int y = 169; y < 186; ++y)
                bright += image.getPixelAt (x, y).getBrightness() > 0.5f;
        return bright;
    };
    EXPECT_GT (valueArea (500), valueArea (20));
    EXPECT_GT (valueArea (20), 5);
}

//==============================================================================
TEST (EditorLookAndFeel, ButtonFontFollowsTheButtonHeight)
{
    EditorHarness h;
    auto& lf = dynamic_cast<juce::LookAndFeel_V4&> (A::lookAndFeel (*h.editor));
    juce::TextButton b;
    for (auto [height, expected] : { std::pair { 20, 10.0f }, { 28, 12.04f }, { 35, 15.05f }, { 40, 16.0f }, { 80, 16.0f } })
    {
        const auto font = lf.getTextButtonFont (b, height);
        EXPECT_NEAR (font.getHeight(), expected, 1e-4) << height;
        EXPECT_TRUE (font.isBold());
    }
}

TEST (EditorLookAndFeel, ButtonLooksFollowTheirState)
{
    EditorHarness h ({ 0.5f });
    auto& e = *h.editor;
    const auto& save = A::saveButton (e);
    const juce::Point<int> saveEdge (save.getX() + 32, save.getY()), listenInside (12, 81);

    auto image = h.render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (saveEdge.x, saveEdge.y), juce::Colour (0xffd9c186)));  // gold outline
    EXPECT_TRUE (coloursNear (image.getPixelAt (listenInside.x, listenInside.y), juce::Colour (1, 2, 2))); // dark base fill

    h.processor->setListening (true);
    h.tick();
    EXPECT_EQ (A::listenButton (e).getButtonText(), "STOP");
    image = h.render();
    EXPECT_TRUE (coloursNear (image.getPixelAt (listenInside.x, listenInside.y), juce::Colour (20, 7, 7)));  // red wash

    h.processor->clearAllCaptures();
    h.tick();
    EXPECT_FALSE (save.isEnabled());
    EXPECT_LT (h.render().getPixelAt (saveEdge.x, saveEdge.y).getRed(), 120); // faint outline when disabled
}

//==============================================================================
TEST (EditorRefresh, MeterRisesAtOnceHoldsTwoTicksThenFalls)
{
    const std::pair<float, float> steps[] = {
        { 0.5f, -6.021f }, { 0, -6.021f }, { 0, -6.021f }, { 0, -23.294f }, { 0, -35.040f }, { 0, -43.027f },
        { 0, -48.458f }, { 0.25f, -12.041f }, { 0, -12.041f }, { 0, -12.041f }, { 0, -27.388f }, { 0, -37.824f },
        { 0, -44.920f }, { 0, -49.746f }, { 0, -53.027f }, { 0, -55.258f }, { 0, -56.776f }, { 0, -57.807f },
        { 0, -58.509f }, { 0, -58.986f }, { 0, -59.311f }, { 0, -59.531f }, { 0, -59.681f }, { 0, -59.783f },
        { 0, -59.853f }, { 0, -60.0f }, { 8.0f, 12.0f },
    };
    EditorHarness h;
    int tick = 0;
    for (const auto& [peak, expected] : steps)
    {
        if (peak > 0)
            playBlock (*h.processor, peak);
        h.tick();
        EXPECT_NEAR (A::meterLevel (*h.editor), expected, 0.01) << "tick " << ++tick;
    }
}

TEST (EditorRefresh, PreviewFlashFadesOutOverNineteenTicks)
{
    EditorHarness h ({ 0.5f });
    h.click (cellCentre (*h.editor, 0, 0));
    EXPECT_EQ (A::flash (*h.editor, 0, 0), 1.0f);

    h.tick (18);
    EXPECT_GT (A::flash (*h.editor, 0, 0), 0.001f);
    EXPECT_LT (A::flash (*h.editor, 0, 0), 0.02f);
    h.tick();
    EXPECT_EQ (A::flash (*h.editor, 0, 0), 0.0f);
}

TEST (EditorRefresh, ListenReadsStopWhileListeningAndFallsBackWhenTheGridFills)
{
    EditorHarness h;
    auto& e = *h.editor;
    A::velocitySlider (e).setValue (1, juce::sendNotificationSync);
    A::roundRobinSlider (e).setValue (1, juce::sendNotificationSync);
    ASSERT_EQ (h.processor->getVelocityLayers() * h.processor->getRoundRobins(), 1);

    h.click (A::listenButton (e));
    EXPECT_TRUE (h.processor->isListening());
    EXPECT_EQ (A::listenButton (e).getButtonText(), "STOP");
    EXPECT_TRUE (A::listenButton (e).getToggleState());

    playClick (*h.processor, 0.5f); // fills the only cell, which stops listening
    EXPECT_FALSE (h.processor->isListening());
    h.tick();
    EXPECT_EQ (A::listenButton (e).getButtonText(), "LISTEN");
    EXPECT_FALSE (A::listenButton (e).getToggleState());

    h.click (A::listenButton (e)); // a full grid refuses to listen
    EXPECT_FALSE (h.processor->isListening());
    EXPECT_EQ (A::listenButton (e).getButtonText(), "LISTEN");
    EXPECT_FALSE (A::listenButton (e).getToggleState());
}
