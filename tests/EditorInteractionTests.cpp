/*
 * Tests that drive the editor the way a user does: clicks, drags and wheel events go through the
 * window's peer from EditorHarness, and `tick` stands in for the stopped timer. EditorTestAccess,
 * shortened to A, reads the editor's inner parts, such as sliders, layout rectangles, cell
 * flashes, overlay alpha, the notice and the save status. Each test builds its own harness, so no
 * state carries from one test to the next. The save tests work in a fresh temporary folder and
 * delete it at the end. The repaint test puts a transparent probe over the editor to record which
 * areas get painted.
 */
#include "EditorHarness.h"
#include "SyntheticInstrument.h"

#include <functional>
#include <map>
#include <set>

using A = EditorTestAccess;
using Cells = std::vector<std::pair<int, int>>;

namespace
{
// Halfway across the gap to the right of a cell.
juce::Point<float> gapRightOf (const Editor& e, int column, int row)
{
    // Averaging the centres of this column and the next in the same row gives a point between the
    // two cells, over no cell. Tests use it to check that a gap plays nothing, and that leaving a
    // cell through the gap lets it play again on re-entry.
    return (cellCentre (e, column, row) + cellCentre (e, column + 1, row)) / 2.0f;
}
} // namespace

//==============================================================================
TEST (EditorInteraction, StepperZonesStepWithinLimits)
{
    // Picks the slider, the layout panel and the processor getter that a case reads; the three
    // ternary chains below must keep this same order.
    enum Stepper { velocity, roundRobin, retrigger };
    // `start` is set on the slider before the click; `expected` is what both the slider and the
    // processor must hold after it. Worked boundary: 7 + 35.2 = 42.2, so x 42 steps down and 42.5
    // does not; 117 - 35.2 = 81.8, so 81.5 does nothing and 82 steps up.
    struct Case { Stepper stepper; float x; int start, expected; };
    // Panels span x = 7..117; the outer 35.2 pixels on each side step, the middle does nothing.
    const Case cases[] = {
        { velocity, 10, 6, 5 },   { velocity, 114, 6, 7 },   { velocity, 62, 6, 6 },
        { velocity, 42, 6, 5 },   { velocity, 42.5f, 6, 6 }, { velocity, 81.5f, 6, 6 }, { velocity, 82, 6, 7 },
        { velocity, 114, 12, 12 }, { velocity, 10, 1, 1 },
        { roundRobin, 114, 4, 5 }, { roundRobin, 114, 5, 5 }, { roundRobin, 10, 2, 1 },
        { retrigger, 10, 70, 60 }, { retrigger, 114, 490, 500 }, { retrigger, 114, 500, 500 }, { retrigger, 10, 20, 20 },
    };
    // The limit cases check clamping: velocity stays at 12 at the top and 1 at the bottom, round
    // robins at 5, and retrigger at 500 and 20.
    for (const auto& c : cases)
    {
        // Names the stepper, x and start value, so a failing case can be found in the table.
        SCOPED_TRACE (juce::String ((int) c.stepper) + " at x " + juce::String (c.x) + " from " + juce::String (c.start));
        // A fresh harness for each case, so one case's values never leak into the next.
        EditorHarness h;
        auto& e = *h.editor;
        auto& slider = c.stepper == velocity ? A::velocitySlider (e)
                     : c.stepper == roundRobin ? A::roundRobinSlider (e) : A::retriggerSlider (e);
        const auto layout = A::layout (e);
        const auto panel = c.stepper == velocity ? layout.velocity : c.stepper == roundRobin ? layout.roundRobin : layout.retrigger;
        // Notifies synchronously, so the editor has passed the start value on to the processor
        // before the click.
        slider.setValue (c.start, juce::sendNotificationSync);
        // Round robins go to 3 for the other steppers, so the velocity case can check that
        // changing velocity leaves them at 3.
        A::roundRobinSlider (e).setValue (c.stepper == roundRobin ? c.start : 3, juce::sendNotificationSync);

        // Clicks at the panel's vertical centre, so only x decides which zone is hit.
        h.click ({ c.x, (float) panel.getCentreY() });

        EXPECT_EQ ((int) slider.getValue(), c.expected);
        // Checking the processor as well as the slider shows that the step reached the processor
        // and not just the widget.
        const int processorValue = c.stepper == velocity ? h.processor->getVelocityLayers()
                                 : c.stepper == roundRobin ? h.processor->getRoundRobins() : h.processor->getRetriggerMs();
        EXPECT_EQ (processorValue, c.expected);
        if (c.stepper == velocity)
        {
            EXPECT_EQ (h.processor->getRoundRobins(), 3); // both sizes are passed on every change
        }
    }
}

// At 48 kHz, 20 ms is 48000 × 0.02 = 960 samples; the sample count must follow the new rate, not
// 44.1 kHz.
TEST (EditorInteraction, RetriggerLengthFollowsTheSampleRate)
{
    EditorHarness h;
    // The rate changes before the click, so the length derived from the step uses 48 kHz.
    h.processor->prepareToPlay (48000.0, 512);
    A::retriggerSlider (*h.editor).setValue (30, juce::sendNotificationSync);
    // y 171 is the middle of the RETRIGGER panel and x 10 lies in its left zone, so 30 ms steps
    // down to 20.
    h.click ({ 10.0f, 171.0f });
    EXPECT_EQ (h.processor->getRetriggerMs(), 20);
    EXPECT_EQ (h.processor->getRetriggerSamples(), 960);
}

TEST (EditorInteraction, ClickAuditionsOccupiedCellsOnly)
{
    EditorHarness h ({ 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f }); // column 0 full, then (1, 0)
    auto& e = *h.editor;

    h.click (cellCentre (e, 0, 2));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 2 } }));
    // With a silent input, the next 4096-frame block must still come out above 0.1, so the click
    // started real playback and not just a flash.
    EXPECT_GT (playBlock (*h.processor, 0.0f, 4096), 0.1f); // the processor plays it

    h.click (cellCentre (e, 0, 2));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 2 } })); // a second click plays it again

    // A gap, two empty cells and two further points outside any occupied cell: none of them may
    // preview.
    for (auto p : { gapRightOf (e, 0, 0), cellCentre (e, 1, 1), cellCentre (e, 6, 0),
                    juce::Point<float> (300.0f, 272.0f), juce::Point<float> (695.0f, 100.0f) })
    {
        h.click (p);
        EXPECT_TRUE (h.takePreviewedCells().empty()) << p.toString();
    }

    // Only the active grid counts: in a 1 x 2 grid, (1, 0) and (0, 3) are outside.
    h.processor->setMatrixDimensions (1, 2);
    for (auto p : { cellCentre (e, 1, 0), cellCentre (e, 0, 3) })
    {
        h.click (p);
        EXPECT_TRUE (h.takePreviewedCells().empty()) << p.toString();
    }
    // A cell inside the shrunk grid that holds a capture still plays.
    h.click (cellCentre (e, 0, 1));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 1 } }));
}

TEST (EditorInteraction, DragAuditionsEachCellOnceAsItIsEntered)
{
    std::vector<float> clicks;
    // Fifteen rising amplitudes fill five rows in each of the first three columns.
    for (int i = 0; i < 15; ++i)
        clicks.push_back (0.1f + 0.05f * (float) i); // columns 0 to 2 full
    EditorHarness h (clicks);
    auto& e = *h.editor;

    // The press itself plays the cell under it; takePreviewedCells resets the flash, so each later
    // check sees only new previews.
    h.press (cellCentre (e, 0, 0));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 0 } }));

    struct Step { juce::Point<float> to; Cells expected; };
    const Step steps[] = {
        { cellCentre (e, 0, 0) + juce::Point<float> (5, 3), {} },    // moving inside the cell
        { cellCentre (e, 1, 0), { { 1, 0 } } },
        { cellCentre (e, 1, 0) + juce::Point<float> (-6, 2), {} },
        { gapRightOf (e, 1, 0), {} },
        { cellCentre (e, 1, 0), { { 1, 0 } } },                      // back through the gap: again
        { cellCentre (e, 2, 0), { { 2, 0 } } },
        { cellCentre (e, 3, 0), {} },                                // empty
        { cellCentre (e, 2, 1), { { 2, 1 } } },
    };
    // Each drag step names exactly the cells that must flash since the step before; an empty list
    // means nothing played.
    for (const auto& s : steps)
    {
        h.drag (s.to);
        EXPECT_EQ (h.takePreviewedCells(), s.expected) << s.to.toString();
    }
    // Releasing ends the drag, so the hover move after it must not play anything.
    h.release (cellCentre (e, 2, 1));

    h.move (cellCentre (e, 1, 1)); // without a button held nothing plays
    EXPECT_TRUE (h.takePreviewedCells().empty());
}

TEST (EditorInteraction, AboutOverlaySwallowsClicksAndFades)
{
    EditorHarness h ({ 0.5f });
    auto& e = *h.editor;
    auto& overlay = A::overlay (e);

    h.click ({ 80.0f, 40.0f }); // the logo
    EXPECT_TRUE (overlay.isVisible());
    // The expected values close a fixed 22% of the gap to 1 on each tick: 0.22, then 0.22 + 0.78 ×
    // 0.22 = 0.3916, then 0.3916 + 0.6084 × 0.22 = 0.5254.
    for (float expected : { 0.22f, 0.3916f, 0.5254f })
    {
        h.tick();
        EXPECT_NEAR (A::overlayAlpha (e), expected, 1e-3);
    }

    h.move ({ 62.0f, 210.0f }); // over a stepper: no hover while the card is up
    EXPECT_FALSE (A::anyStepperHovered (e));

    h.click (A::clearButton (e)); // closes the card, never reaches the button
    // Still one capture: the click closed the card and the clear never happened.
    EXPECT_EQ (h.processor->getNumCaptures(), 1);
    h.tick();
    // One tick after closing, alpha falls below its last opening value, but the overlay stays
    // visible while it fades.
    EXPECT_LT (A::overlayAlpha (e), 0.5254f);
    EXPECT_TRUE (overlay.isVisible());

    h.click (cellCentre (e, 0, 0)); // still fading: swallowed too
    EXPECT_TRUE (h.takePreviewedCells().empty());

    // Twelve more ticks finish the fade: the overlay hides and alpha is exactly zero.
    h.tick (12);
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (A::overlayAlpha (e), 0.0f);

    // With the card gone, grid clicks and stepper hover work again.
    h.click (cellCentre (e, 0, 0));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 0 } }));
    h.move ({ 62.0f, 210.0f });
    EXPECT_TRUE (A::anyStepperHovered (e));
}

TEST (EditorInteraction, ClearKeepsListeningAndSilencesThePreview)
{
    EditorHarness h ({ 0.5f, 0.6f });
    auto& e = *h.editor;
    h.processor->setListening (true);
    // A tick lets the editor pick up the listening state before the clear.
    h.tick();

    h.click (cellCentre (e, 0, 0));
    ASSERT_EQ (h.takePreviewedCells(), (Cells { { 0, 0 } }));
    h.click (A::clearButton (e));

    EXPECT_EQ (h.processor->getNumCaptures(), 0);
    EXPECT_TRUE (h.processor->isListening());
    // The preview still sounding is cut: a silent input now gives exactly zero output.
    EXPECT_EQ (playBlock (*h.processor, 0.0f, 4096), 0.0f);
    EXPECT_EQ (A::clearButton (e).getButtonText(), "UNDO"); // until the next capture
    // Nothing is left to save, so SAVE is disabled.
    EXPECT_FALSE (A::saveButton (e).isEnabled());
    // Listening continues through the clear, so the button still offers STOP.
    EXPECT_EQ (A::listenButton (e).getButtonText(), "STOP");
}

//==============================================================================
TEST (EditorSave, ChosenNameGivesTheFolderAndTheBaseName)
{
    // A new folder name on each run, so files from earlier runs never count.
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ventora-save", "");
    ASSERT_TRUE (root.createDirectory());
    EditorHarness h ({ 0.3f, 0.6f }); // cells (0, 0) and (0, 1)
    // The SafePointer becomes null when the editor is deleted, which lets the test hand finishSave
    // an editor that has gone.
    const juce::Component::SafePointer<Editor> editor (h.editor.get());

    // Only files and not folders, sorted and joined with spaces, so one string comparison checks
    // the whole folder.
    const auto names = [] (const juce::File& folder)
    {
        juce::StringArray result;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            result.add (f.getFileName());
        result.sort (false);
        return result.joinIntoString (" ");
    };

    // The chosen name's extension is dropped: "take" becomes the base of one WAV per cell (v01
    // rr01, rr02) and of the three preset files.
    A::finishSave (editor, root.getChildFile ("take.aiff"));
    EXPECT_EQ (names (root), "take.dspreset take.sf2 take.sfz take_v01_rr01.wav take_v01_rr02.wav");

    // A path with no extension, in a folder that does not exist yet: the folder is created and
    // "kit" becomes the base name.
    A::finishSave (editor, root.getChildFile ("new/kit")); // a folder that does not exist yet
    EXPECT_EQ (names (root.getChildFile ("new")), "kit.dspreset kit.sf2 kit.sfz kit_v01_rr01.wav kit_v01_rr02.wav");

    const auto untouched = root.getChildFile ("untouched");
    ASSERT_TRUE (untouched.createDirectory());
    // An empty File stands for a cancelled chooser and must write nothing.
    A::finishSave (editor, juce::File()); // cancelled
    h.editor.reset();
    A::finishSave (editor, untouched.getChildFile ("late.wav")); // the editor has gone
    // Neither the cancelled save nor the one after the editor was deleted wrote anything, and the
    // first folder is unchanged.
    EXPECT_EQ (names (untouched), "");
    EXPECT_EQ (names (root), "take.dspreset take.sf2 take.sfz take_v01_rr01.wav take_v01_rr02.wav");

    root.deleteRecursively();
}

//==============================================================================
TEST (EditorStepper, WheelDragAndButtonsMoveRetrigger)
{
    // The RETRIGGER panel spans (7, 154, 110, 35); it starts at 70 ms in steps of 10.
    const juce::Point<float> middle (62.0f, 171.0f), plus (110.0f, 171.0f), minus (12.0f, 171.0f);
    // One mouse-wheel notch, as the harness's wheel comment gives it.
    constexpr float notch = 50.0f / 256.0f;
    struct Case { const char* what; std::function<void (EditorHarness&)> gesture; int expected; };
    // Worked numbers from 70: one notch up gives 80; five smooth deltas of 0.05 (0.25 in all) give
    // 90; a 30 px drag up gives 120 and 13 px down gives 50, with the 3 px sideways ignored;
    // pressing + steps to 80 and 12 px up then gives 100. Right clicks and wheeling over CLEAR
    // change nothing.
    const Case cases[] = {
        { "wheel up", [&] (EditorHarness& h) { h.wheel (middle, notch); }, 80 },
        { "wheel down twice", [&] (EditorHarness& h) { h.wheel (middle, -notch); h.wheel (minus, -notch); }, 50 },
        { "reversed wheel", [&] (EditorHarness& h) { h.wheel (middle, notch, false, true); }, 60 },
        { "touchpad deltas add up", [&] (EditorHarness& h) { for (int i = 0; i < 5; ++i) h.wheel (middle, 0.05f, true); }, 90 },
        { "wheel over CLEAR", [&] (EditorHarness& h) { h.wheel ({ 62.0f, 132.0f }, notch); }, 70 },
        { "right click on +", [&] (EditorHarness& h) { h.rightClick (plus); }, 70 },
        { "right click on -", [&] (EditorHarness& h) { h.rightClick (minus); }, 70 },
        { "drag up 30 px from the middle", [&] (EditorHarness& h) { h.press (middle); h.drag (middle - juce::Point<float> (0, 30)); h.release ({}); }, 120 },
        { "drag down 13 px", [&] (EditorHarness& h) { h.press (middle); h.drag (middle + juce::Point<float> (3, 13)); h.release ({}); }, 50 },
        { "drag under 4 px does nothing", [&] (EditorHarness& h) { h.press (middle); h.drag (middle - juce::Point<float> (0, 3)); h.release ({}); }, 70 },
        { "drag far down stops at 20", [&] (EditorHarness& h) { h.press (middle); h.drag (middle + juce::Point<float> (0, 300)); h.release ({}); }, 20 },
        { "drag up and back", [&] (EditorHarness& h) { h.press (middle); h.drag (middle - juce::Point<float> (0, 30)); h.drag (middle); h.release ({}); }, 70 },
        { "press + then drag up", [&] (EditorHarness& h) { h.press (plus); h.drag (plus - juce::Point<float> (0, 12)); h.release ({}); }, 100 },
    };
    // Every gesture runs on a fresh harness with one capture; afterwards the repeat timer must be
    // stopped and no cell previewed.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EditorHarness h ({ 0.5f });
        c.gesture (h);
        EXPECT_EQ ((int) A::retriggerSlider (*h.editor).getValue(), c.expected);
        EXPECT_EQ (h.processor->getRetriggerMs(), c.expected);
        EXPECT_FALSE (A::stepperRepeatTimer (*h.editor).isTimerRunning());
        EXPECT_TRUE (h.takePreviewedCells().empty()); // nothing reaches the grid
    }
}

TEST (EditorStepper, WheelStepsTheGridSizeWithinItsLimits)
{
    EditorHarness h;
    // Points at the centres of the velocity and round-robin panels, in the same x as the retrigger
    // middle.
    const juce::Point<float> velocity (62.0f, 210.0f), roundRobin (62.0f, 249.0f);
    for (int i = 0; i < 3; ++i)
        h.wheel (velocity, 50.0f / 256.0f);
    h.wheel (roundRobin, -50.0f / 256.0f);
    // Each panel's wheel moves only its own size: the later notch on velocity leaves the round
    // robins at 4.
    EXPECT_EQ (h.processor->getVelocityLayers(), 12);
    EXPECT_EQ (h.processor->getRoundRobins(), 4);
    h.wheel (velocity, -50.0f / 256.0f);
    EXPECT_EQ (h.processor->getVelocityLayers(), 11);
    EXPECT_EQ (h.processor->getRoundRobins(), 4);
}

TEST (EditorStepper, HoldingAnEndRepeatsAfterADelayAndSpeedsUp)
{
    EditorHarness h;
    auto& e = *h.editor;
    auto& timer = A::stepperRepeatTimer (e);
    const juce::Point<float> plus (110.0f, 171.0f);

    h.press (plus);
    EXPECT_EQ (h.processor->getRetriggerMs(), 80); // the press itself steps once
    ASSERT_TRUE (timer.isTimerRunning());
    // The first repeat waits 400 ms after the press.
    EXPECT_EQ (timer.getTimerInterval(), 400);

    int expectedMs = 80;
    // Each repeat steps 10 ms and shortens the interval to about four fifths of the one before,
    // from 150 ms down to a floor of 40.
    for (int interval : { 150, 120, 96, 77, 61, 49, 40, 40 })
    {
        A::fireStepperRepeat (e);
        expectedMs += 10;
        EXPECT_EQ (h.processor->getRetriggerMs(), expectedMs);
        EXPECT_EQ (timer.getTimerInterval(), interval);
    }

    // Held to the end of the range, the repeat stops by itself.
    while (timer.isTimerRunning() && h.processor->getRetriggerMs() < 600)
        A::fireStepperRepeat (e);
    // 500 is the top of the range, and reaching it stopped the repeat by itself.
    EXPECT_EQ (h.processor->getRetriggerMs(), 500);
    EXPECT_FALSE (timer.isTimerRunning());
    h.release (plus);

    // Released before the first repeat: one step only.
    h.press ({ 12.0f, 171.0f });
    ASSERT_TRUE (timer.isTimerRunning());
    h.release ({ 12.0f, 171.0f });
    EXPECT_FALSE (timer.isTimerRunning());
    // Only the press's own step applies: 500 down to 490.
    EXPECT_EQ (h.processor->getRetriggerMs(), 490);

    // A press on the middle part neither steps nor repeats.
    h.press ({ 62.0f, 171.0f });
    // The middle zone starts no timer, so holding it does nothing.
    EXPECT_FALSE (timer.isTimerRunning());
    h.release ({ 62.0f, 171.0f });
    EXPECT_EQ (h.processor->getRetriggerMs(), 490);
}

//==============================================================================
TEST (EditorInteraction, ClearOffersUndoThatGivesBackTheSameGrid)
{
    EditorHarness h ({ 0.2f, 0.5f, 0.3f, 0.9f, 0.4f, 0.7f, 0.6f });
    auto& e = *h.editor;
    auto& clear = A::clearButton (e);
    // A 3 × 2 grid, so the snapshot holds six cells and the undo must give back the size too.
    h.processor->setMatrixDimensions (3, 2);
    // Maps each cell of the snapshot to its capture's peak, or -1 where getCaptureInfo finds none,
    // so comparing the lists checks that every cell gets back the same sound.
    const auto grid = [&h]
    {
        std::vector<float> peaks;
        for (int index : h.processor->getMatrixSnapshot())
        {
            Processor::CaptureInfo info;
            peaks.push_back (h.processor->getCaptureInfo (index, info) ? info.peak : -1.0f);
        }
        return peaks;
    };
    const auto before = grid();

    h.click (clear);
    EXPECT_EQ (h.processor->getNumCaptures(), 0);
    EXPECT_EQ (clear.getButtonText(), "UNDO");
    EXPECT_TRUE (clear.isEnabled());

    h.click (clear);
    EXPECT_EQ (grid(), before);
    EXPECT_EQ (h.processor->getVelocityLayers(), 3);
    EXPECT_EQ (clear.getButtonText(), "CLEAR");

    // A capture after a clear ends the offer: the next click clears again.
    h.click (clear);
    captureClicks (*h.processor, { 0.5f });
    h.tick();
    EXPECT_EQ (clear.getButtonText(), "CLEAR");
    h.click (clear);
    EXPECT_EQ (h.processor->getNumCaptures(), 0);
    EXPECT_EQ (clear.getButtonText(), "UNDO");
    // This undo gives back only the single capture cleared last, not the earlier seven.
    h.click (clear);
    EXPECT_EQ (h.processor->getNumCaptures(), 1);
}

//==============================================================================
namespace juce::detail
{
// A framework function outside its public headers, declared here so the probe can pump the system
// message queue by hand; take() sleeps 1 ms whenever it returns false.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
// A see-through child over the whole editor: the areas it is asked to paint are the editor's.
struct RepaintProbe : juce::Component
{
    // Ignores the mouse, so clicks and moves still reach the editor beneath it.
    RepaintProbe() { setInterceptsMouseClicks (false, false); }

    // The clip region holds the area being repainted; each named area that touches it is recorded.
    void paint (juce::Graphics& g) override
    {
        for (auto& [name, area] : areas)
            if (g.clipRegionIntersects (area))
                painted.insert (name);
    }

    // The peer paints on its own timer, once the X server has taken its previous picture: run
    // the message loop long enough for both.
    std::set<juce::String> take (Editor& e, juce::uint32 milliseconds = 150)
    {
        // Runs the message loop until the deadline, then forces any repaint still pending, so late
        // paints are counted too.
        const auto end = juce::Time::getMillisecondCounter() + milliseconds;
        while (juce::Time::getMillisecondCounter() < end)
            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        e.getPeer()->performAnyPendingRepaintsNow();
        // Copies then empties the set, so each call reports only what was painted since the last
        // call.
        auto result = painted;
        painted.clear();
        return result;
    }

    // Named rectangles in editor coordinates; the probe covers the editor from its origin, so the
    // two coordinate systems agree.
    std::map<juce::String, juce::Rectangle<int>> areas;
    std::set<juce::String> painted;
};
} // namespace

TEST (EditorRepaint, ATickRepaintsOnlyWhatChanged)
{
    using Names = std::set<juce::String>;
    struct Step { const char* what; std::function<void (EditorHarness&)> change; Names expected; };
    // The expected names for each change, in order. "held, then falling" needs 30 ticks because
    // the meter keeps moving, and the listening frame repaints the corner cells.
    const Step steps[] = {
        { "idle", [] (EditorHarness& h) { h.tick (3); }, {} },
        { "input level", [] (EditorHarness& h) { playBlock (*h.processor, 0.5f); h.tick(); }, { "meter" } },
        { "held, then falling", [] (EditorHarness& h) { h.tick (30); }, { "meter" } },
        { "meter at rest", [] (EditorHarness& h) { h.tick(); }, {} },
        { "a fading cell", [] (EditorHarness& h) { A::flash (*h.editor, 0, 0) = 1.0f; h.tick(); }, { "cell 0 0" } },
        { "faded out", [] (EditorHarness& h) { h.tick (20); }, { "cell 0 0" } },
        { "nothing left", [] (EditorHarness& h) { h.tick(); }, {} },
        { "the listening frame", [] (EditorHarness& h) { h.processor->setListening (true); h.tick(); }, { "cell 0 0", "cell 11 4" } },
        { "a stepper", [] (EditorHarness& h) { h.wheel ({ 62.0f, 171.0f }, 50.0f / 256.0f); }, { "retrigger" } },
    };

    // No tick ever repaints the header: when it is painted, the X server exposed the window
    // (it does so in its own time after mapping it), and the run is repeated.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // A fresh editor on each attempt, so a header expose in one attempt cannot affect the
        // next.
        EditorHarness h ({ 0.5f, 0.6f });
        auto& e = *h.editor;
        RepaintProbe probe;
        e.addAndMakeVisible (probe);
        probe.setBounds (e.getLocalBounds());
        const auto layout = A::layout (e);
        // The quarter of a cell from its corner to its centre, enough to tell whether that cell
        // was repainted.
        const auto cell = [&e] (int c, int r) { return juce::Rectangle<float> (cellCorner (e, c, r), cellCentre (e, c, r)).toNearestInt(); };
        probe.areas = { { "header", { 0, 0, 700, 60 } }, { "meter", layout.meter }, { "cell 0 0", cell (0, 0) },
                        { "cell 11 4", cell (11, 4) }, { "retrigger", layout.retrigger } };

        h.move ({ 220.0f, 40.0f }); // the pointer away from the steppers and the header's controls, whose hover repaints them
        // A long first wait lets the window's first paint happen and drains it before anything is
        // measured.
        probe.take (e, 500);
        e.repaint();
        // A full repaint must mark all five areas, or the probe's results would mean nothing.
        ASSERT_EQ (probe.take (e).size(), 5u) << "the probe does not see the editor's repaints";

        std::vector<std::pair<const char*, Names>> seen;
        bool exposed = false;
        for (const auto& step : steps)
        {
            step.change (h);
            seen.emplace_back (step.what, probe.take (e));
            // Any step that painted the header shows that the window was exposed during the run.
            exposed = exposed || seen.back().second.count ("header") > 0;
        }
        e.removeChildComponent (&probe);

        // Up to two retries; the third attempt is checked whatever happened.
        if (exposed && attempt < 2)
            continue;
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ (seen[i].second, steps[i].expected) << seen[i].first;
        break;
    }
}

namespace
{
// Lists folders as well as files, so a leftover directory would also show up.
juce::String fileNamesIn (const juce::File& folder)
{
    juce::StringArray result;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        result.add (f.getFileName());
    result.sort (false);
    return result.joinIntoString (" ");
}
} // namespace

TEST (EditorSave, TheOutcomeIsShownAfterEverySave)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ventora-save", "");
    ASSERT_TRUE (root.createDirectory());
    EditorHarness h ({ 0.3f, 0.6f, 0.9f });
    auto& e = *h.editor;
    auto& notice = A::notice (e);
    const auto panelCentre = A::layout (e).panel.getCentre();
    const auto before = h.render();
    // The panel's colour before any save, to show later whether an alert covers it.
    const auto plainPanel = before.getPixelAt (panelCentre.x, panelCentre.y);

    // A good save: the text beside SAVE and left of RUN, nothing over the grid, gone after a
    // few seconds.
    A::finishSave (&e, root.getChildFile ("good/kick.wav"));
    EXPECT_EQ (A::saveStatus (e), "Saved 3 / 3 WAV files");
    const auto after = h.render();
    const auto run = A::runButton (e).getBounds();
    // Counts pixels inside RUN's bounds that changed; zero means the status text never reaches the
    // RUN button.
    int changedInRun = 0;
    for (int y = run.getY(); y < run.getBottom(); ++y)
        for (int x = run.getX(); x < run.getRight(); ++x)
            changedInRun += before.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;
    EXPECT_EQ (changedInRun, 0);
    EXPECT_FALSE (notice.isShowing());
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (panelCentre.x, panelCentre.y), plainPanel));
    // 200 ticks are long enough for a success message to clear itself.
    h.tick (200);
    EXPECT_EQ (A::saveStatus (e), "");

    // A folder that cannot be created: an alert over the panel naming the folder and the failure.
    const auto aFile = root.getChildFile ("a-file");
    // A plain file named "a-file" means "a-file/sub" can never be created as a folder.
    aFile.replaceWithText ("x");
    A::finishSave (&e, aFile.getChildFile ("sub/kick.wav"));
    EXPECT_EQ (A::saveStatus (e), "Cannot create output folder");
    ASSERT_TRUE (notice.isShowing());
    EXPECT_EQ (notice.getTitle(), "Nothing was saved");
    EXPECT_TRUE (notice.getBody().contains (aFile.getChildFile ("sub").getFullPathName()));
    EXPECT_TRUE (notice.getBody().contains ("Cannot create output folder"));
    EXPECT_FALSE (coloursNear (h.render().getPixelAt (panelCentre.x, panelCentre.y), plainPanel));
    h.tick (200);
    EXPECT_TRUE (notice.isShowing()); // stays until dismissed
    EXPECT_EQ (A::saveStatus (e), "Cannot create output folder");
    h.click (*notice.findButton ("OK"));
    EXPECT_FALSE (notice.isShowing());
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (panelCentre.x, panelCentre.y), plainPanel));

    // One file that cannot be written: the alert names it.
    const auto partial = root.getChildFile ("partial");
    // A directory holding a file sits where the second WAV should go, so that one write fails and
    // 2 of 3 are saved.
    partial.getChildFile ("hat_v01_rr02.wav").getChildFile ("keep").createDirectory();
    A::finishSave (&e, partial.getChildFile ("hat.wav"));
    EXPECT_EQ (A::saveStatus (e), "Saved 2 / 3 WAV files");
    ASSERT_TRUE (notice.isShowing());
    EXPECT_EQ (notice.getTitle(), "Not everything was saved");
    EXPECT_TRUE (notice.getBody().contains ("hat_v01_rr02.wav")) << notice.getBody();
    EXPECT_TRUE (notice.getBody().contains (partial.getFullPathName()));
    h.click (*notice.findButton ("OK"));

    root.deleteRecursively();
}

TEST (EditorSave, AsksOnceBeforeReplacingFiles)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ventora-save", "");
    ASSERT_TRUE (root.createDirectory());
    EditorHarness h ({ 0.3f, 0.6f });
    auto& e = *h.editor;
    auto& notice = A::notice (e);
    // rr02 is one of the names this two-capture grid writes, and rr03 is not, so the question
    // counts 1 file.
    root.getChildFile ("kick_v01_rr02.wav").replaceWithText ("an earlier take");
    root.getChildFile ("kick_v01_rr03.wav").replaceWithText ("not in this grid");

    A::finishSave (&e, root.getChildFile ("kick.wav"));
    ASSERT_TRUE (notice.isShowing());
    EXPECT_EQ (notice.getTitle(), "Replace 1 file?");
    EXPECT_TRUE (notice.getBody().contains ("kick_v01_rr02.wav"));
    EXPECT_TRUE (notice.getBody().contains (root.getFullPathName()));
    // Before any answer, nothing has been written.
    EXPECT_EQ (fileNamesIn (root), "kick_v01_rr02.wav kick_v01_rr03.wav"); // nothing written yet
    h.click (*notice.findButton ("Cancel"));
    EXPECT_FALSE (notice.isShowing());
    EXPECT_EQ (fileNamesIn (root), "kick_v01_rr02.wav kick_v01_rr03.wav");
    EXPECT_EQ (root.getChildFile ("kick_v01_rr02.wav").loadFileAsString(), "an earlier take");
    EXPECT_EQ (A::saveStatus (e), "");

    A::finishSave (&e, root.getChildFile ("kick.wav"));
    ASSERT_TRUE (notice.isShowing());
    h.click (*notice.findButton ("Replace"));
    EXPECT_EQ (A::saveStatus (e), "Saved 2 / 2 WAV files");
    EXPECT_FALSE (notice.isShowing());
    EXPECT_EQ (fileNamesIn (root), "kick.dspreset kick.sf2 kick.sfz kick_v01_rr01.wav kick_v01_rr02.wav kick_v01_rr03.wav");
    // Over 100 bytes: the text was replaced by audio.
    EXPECT_GT (root.getChildFile ("kick_v01_rr02.wav").getSize(), 100);
    // A file outside the grid's names is left untouched.
    EXPECT_EQ (root.getChildFile ("kick_v01_rr03.wav").loadFileAsString(), "not in this grid");

    // Now the two WAVs and the three presets exist: the question counts them all.
    A::finishSave (&e, root.getChildFile ("kick.wav"));
    // The two WAVs plus the three presets make 5.
    EXPECT_EQ (notice.getTitle(), "Replace 5 files?");
    h.click (*notice.findButton ("Cancel"));

    // No file of those names: no question.
    A::finishSave (&e, root.getChildFile ("snare.wav"));
    EXPECT_FALSE (notice.isShowing());
    EXPECT_TRUE (root.getChildFile ("snare_v01_rr02.wav").existsAsFile());

    root.deleteRecursively();
}

TEST (EditorSave, TheQuitQuestionQuitsOnlyOnQuit)
{
    EditorHarness h ({ 0.3f, 0.6f });
    auto& notice = A::notice (*h.editor);
    int quits = 0;
    for (const char* answer : { "Cancel", "Quit" })
    {
        // The callback counts quits; the first pass cancels and the second quits, so only one
        // answer runs it.
        h.editor->askBeforeDiscarding (h.processor->getUnsavedCaptureCount(), [&quits] { ++quits; });
        ASSERT_TRUE (notice.isShowing());
        // The count in the title comes from the processor's two unsaved captures.
        EXPECT_EQ (notice.getTitle(), "Discard 2 unsaved captures?");
        h.click (*notice.findButton (answer));
        EXPECT_FALSE (notice.isShowing());
    }
    EXPECT_EQ (quits, 1);
}

// The sort box chooses how the take is dealt: a sorted take shows key by key where the grid was,
// a host's state moves the box, and a refused choice says why and leaves the box as it was.
TEST (EditorInteraction, SortChoiceSwapsTheGridForTheKeyedViewAndSaysWhyWhenRefused)
{
    EditorHarness h ({ 0.2f, 0.5f });
    auto& box = EditorTestAccess::sortBox (*h.editor);
    auto& keyed = EditorTestAccess::sortedView (*h.editor);
    h.tick();
    EXPECT_FALSE (keyed.isVisible());

    // Choosing pitch sorts the live take and puts the keyed view exactly over the matrix.
    box.setSelectedId (SortBox::itemOfChoice ({ ventora::SortBy::pitch, 0 }), juce::sendNotificationSync);
    h.tick();
    EXPECT_TRUE (h.processor->isLiveTakeSorted());
    EXPECT_TRUE (keyed.isVisible());
    EXPECT_EQ (keyed.getBounds(), EditorTestAccess::layout (*h.editor).matrix);

    // Set on the processor directly; after a tick the box must show the same choice.
    h.processor->setSortChoice ({ ventora::SortBy::sound, 6 }); // as a host's state would
    h.tick();
    EXPECT_EQ (box.getSelectedId(), SortBox::itemOfChoice ({ ventora::SortBy::sound, 6 }));
    EXPECT_EQ (box.getText(), "Sort: 6 sounds");

    // The empty choice is the default: the keyed view hides and both captures remain.
    box.setSelectedId (SortBox::itemOfChoice ({}), juce::sendNotificationSync);
    h.tick();
    EXPECT_FALSE (keyed.isVisible());
    EXPECT_EQ (h.processor->getNumCaptures(), 2) << "the live take is as it was";

    // A run's take not yet saved: the choice is refused, and the window says why.
    ventora::RunSettings run;
    run.lowKey = run.highKey = 60;
    run.velocities = { 100 };
    run.noteSeconds = run.tailSeconds = 0.05;
    run.gapSeconds = 0.01;
    ASSERT_TRUE (h.processor->startNoteRun (run).isEmpty());
    playRunAnswered (*h.processor);
    ASSERT_GT (h.processor->getKeyedTake().size(), 0);
    box.setSelectedId (SortBox::itemOfChoice ({ ventora::SortBy::pitch, 0 }), juce::sendNotificationSync);
    h.tick();
    // The refusal shows a notice, leaves the live take unsorted and puts the box back at the
    // default.
    EXPECT_TRUE (EditorTestAccess::noticeShown (*h.editor));
    EXPECT_FALSE (h.processor->isLiveTakeSorted());
    EXPECT_EQ (box.getSelectedId(), SortBox::itemOfChoice ({}));
}
