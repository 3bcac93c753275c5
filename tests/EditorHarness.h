#pragma once

#include "EditorSupport.h"

#include <gtest/gtest.h>

// An editor on a processor with captures, on the desktop so that mouse input goes through
// the framework's hit testing, with its timer stopped so that tests drive the refresh.
struct EditorHarness
{
    explicit EditorHarness (const std::vector<float>& amplitudes = {}, bool standalone = false)
        : processor (makeEditorProcessor (standalone))
    {
        captureClicks (*processor, amplitudes);
        editor = std::make_unique<Editor> (*processor);
        EditorTestAccess::stopTimer (*editor);
        editor->addToDesktop (0);
        editor->setVisible (true);
    }

    ~EditorHarness()
    {
        editor.reset();
        processor.reset();
    }

    void tick (int times = 1)
    {
        for (int i = 0; i < times; ++i)
            EditorTestAccess::tick (*editor);
    }

    void move (juce::Point<float> p)    { send (p, {}); }
    void press (juce::Point<float> p)   { send (p, juce::ModifierKeys::leftButtonModifier); }
    void drag (juce::Point<float> p)    { send (p, juce::ModifierKeys::leftButtonModifier); }
    void release (juce::Point<float> p) { send (p, {}); }
    void click (juce::Point<float> p)   { press (p); release (p); }
    void click (juce::Component& c)     { click (c.getBounds().getCentre().toFloat()); }
    void rightClick (juce::Point<float> p) { send (p, juce::ModifierKeys::rightButtonModifier); release (p); }

    // One wheel event: a mouse wheel's notch is 50/256 on Linux; a touchpad sends smooth deltas.
    void wheel (juce::Point<float> p, float deltaY, bool smooth = false, bool reversed = false)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        details.isSmooth = smooth;
        details.isReversed = reversed;
        time += 400;
        editor->getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, p, time, details);
    }

    juce::Image render() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

    // Cells whose preview started since the last call: a preview sets the cell's flash to full.
    std::vector<std::pair<int, int>> takePreviewedCells()
    {
        std::vector<std::pair<int, int>> cells;
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 12; ++c)
                if (auto& f = EditorTestAccess::flash (*editor, c, r); f >= 1.0f)
                {
                    cells.emplace_back (c, r);
                    f = 0.0f;
                }
        return cells;
    }

    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;

private:
    void send (juce::Point<float> p, juce::ModifierKeys mods)
    {
        time += 400; // apart enough that no two presses make a double click
        editor->getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, mods,
                                             juce::MouseInputSource::defaultPressure,
                                             juce::MouseInputSource::defaultOrientation, time);
    }

    juce::int64 time = juce::Time::currentTimeMillis();
};

inline ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };
    if (near (actual.getRed(), expected.getRed()) && near (actual.getGreen(), expected.getGreen())
        && near (actual.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.toDisplayString (false) << ", expected "
                                         << expected.toDisplayString (false);
}
