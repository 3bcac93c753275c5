#include "EditorHarness.h"

using A = EditorTestAccess;
using Cells = std::vector<std::pair<int, int>>;

namespace
{
// Halfway across the gap to the right of a cell.
juce::Point<float> gapRightOf (const Editor& e, int column, int row)
{
    return (cellCentre (e, column, row) + cellCentre (e, column + 1, row)) / 2.0f;
}
} // namespace

//==============================================================================
TEST (EditorInteraction, StepperZonesStepWithinLimits)
{
    enum Stepper { velocity, roundRobin, retrigger };
    struct Case { Stepper stepper; float x; int start, expected; };
    // Panels span x = 7..117; the outer 35.2 pixels on each side step, the middle does nothing.
    const Case cases[] = {
        { velocity, 10, 6, 5 },   { velocity, 114, 6, 7 },   { velocity, 62, 6, 6 },
        { velocity, 42, 6, 5 },   { velocity, 42.5f, 6, 6 }, { velocity, 81.5f, 6, 6 }, { velocity, 82, 6, 7 },
        { velocity, 114, 12, 12 }, { velocity, 10, 1, 1 },
        { roundRobin, 114, 4, 5 }, { roundRobin, 114, 5, 5 }, { roundRobin, 10, 2, 1 },
        { retrigger, 10, 70, 60 }, { retrigger, 114, 490, 500 }, { retrigger, 114, 500, 500 }, { retrigger, 10, 20, 20 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ((int) c.stepper) + " at x " + juce::String (c.x) + " from " + juce::String (c.start));
        EditorHarness h;
        auto& e = *h.editor;
        auto& slider = c.stepper == velocity ? A::velocitySlider (e)
                     : c.stepper == roundRobin ? A::roundRobinSlider (e) : A::retriggerSlider (e);
        const auto layout = A::layout (e);
        const auto panel = c.stepper == velocity ? layout.velocity : c.stepper == roundRobin ? layout.roundRobin : layout.retrigger;
        slider.setValue (c.start, juce::sendNotificationSync);
        A::roundRobinSlider (e).setValue (c.stepper == roundRobin ? c.start : 3, juce::sendNotificationSync);

        h.click ({ c.x, (float) panel.getCentreY() });

        EXPECT_EQ ((int) slider.getValue(), c.expected);
        const int processorValue = c.stepper == velocity ? h.processor->getVelocityLayers()
                                 : c.stepper == roundRobin ? h.processor->getRoundRobins() : h.processor->getRetriggerMs();
        EXPECT_EQ (processorValue, c.expected);
        if (c.stepper == velocity)
        {
            EXPECT_EQ (h.processor->getRoundRobins(), 3); // both sizes are passed on every change
        }
    }
}

TEST (EditorInteraction, RetriggerLengthFollowsTheSampleRate)
{
    EditorHarness h;
    h.processor->prepareToPlay (48000.0, 512);
    A::retriggerSlider (*h.editor).setValue (30, juce::sendNotificationSync);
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
    EXPECT_GT (playBlock (*h.processor, 0.0f, 4096), 0.1f); // the processor plays it

    h.click (cellCentre (e, 0, 2));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 2 } })); // a second click plays it again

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
    h.click (cellCentre (e, 0, 1));
    EXPECT_EQ (h.takePreviewedCells(), (Cells { { 0, 1 } }));
}

TEST (EditorInteraction, DragAuditionsEachCellOnceAsItIsEntered)
{
    std::vector<float> clicks;
    for (int i = 0; i < 15; ++i)
        clicks.push_back (0.1f + 0.05f * (float) i); // columns 0 to 2 full
    EditorHarness h (clicks);
    auto& e = *h.editor;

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
    for (const auto& s : steps)
    {
        h.drag (s.to);
        EXPECT_EQ (h.takePreviewedCells(), s.expected) << s.to.toString();
    }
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
    for (float expected : { 0.22f, 0.3916f, 0.5254f })
    {
        h.tick();
        EXPECT_NEAR (A::overlayAlpha (e), expected, 1e-3);
    }

    h.move ({ 62.0f, 210.0f }); // over a stepper: no hover while the card is up
    EXPECT_FALSE (A::anyStepperHovered (e));

    h.click (A::clearButton (e)); // closes the card, never reaches the button
    EXPECT_EQ (h.processor->getNumCaptures(), 1);
    h.tick();
    EXPECT_LT (A::overlayAlpha (e), 0.5254f);
    EXPECT_TRUE (overlay.isVisible());

    h.click (cellCentre (e, 0, 0)); // still fading: swallowed too
    EXPECT_TRUE (h.takePreviewedCells().empty());

    h.tick (12);
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (A::overlayAlpha (e), 0.0f);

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
    h.tick();

    h.click (cellCentre (e, 0, 0));
    ASSERT_EQ (h.takePreviewedCells(), (Cells { { 0, 0 } }));
    h.click (A::clearButton (e));

    EXPECT_EQ (h.processor->getNumCaptures(), 0);
    EXPECT_TRUE (h.processor->isListening());
    EXPECT_EQ (playBlock (*h.processor, 0.0f, 4096), 0.0f);
    EXPECT_FALSE (A::clearButton (e).isEnabled());
    EXPECT_FALSE (A::saveButton (e).isEnabled());
    EXPECT_EQ (A::listenButton (e).getButtonText(), "STOP");
}

//==============================================================================
TEST (EditorSave, ChosenNameGivesTheFolderAndTheBaseName)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ventora-save", "");
    ASSERT_TRUE (root.createDirectory());
    EditorHarness h ({ 0.3f, 0.6f }); // cells (0, 0) and (0, 1)
    const juce::Component::SafePointer<Editor> editor (h.editor.get());

    const auto names = [] (const juce::File& folder)
    {
        juce::StringArray result;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            result.add (f.getFileName());
        result.sort (false);
        return result.joinIntoString (" ");
    };

    A::finishSave (editor, root.getChildFile ("take.aiff"));
    EXPECT_EQ (names (root), "take.dspreset take.sfz take_v01_rr01.wav take_v01_rr02.wav");

    A::finishSave (editor, root.getChildFile ("new/kit")); // a folder that does not exist yet
    EXPECT_EQ (names (root.getChildFile ("new")), "kit.dspreset kit.sfz kit_v01_rr01.wav kit_v01_rr02.wav");

    const auto untouched = root.getChildFile ("untouched");
    ASSERT_TRUE (untouched.createDirectory());
    A::finishSave (editor, juce::File()); // cancelled
    h.editor.reset();
    A::finishSave (editor, untouched.getChildFile ("late.wav")); // the editor has gone
    EXPECT_EQ (names (untouched), "");
    EXPECT_EQ (names (root), "take.dspreset take.sfz take_v01_rr01.wav take_v01_rr02.wav");

    root.deleteRecursively();
}

namespace
{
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
    const auto plainPanel = h.render().getPixelAt (panelCentre.x, panelCentre.y);

    // A good save: the text beside SAVE, nothing over the grid, gone after a few seconds.
    A::finishSave (&e, root.getChildFile ("good/kick.wav"));
    EXPECT_EQ (A::saveStatus (e), "Saved 3 / 3 WAV files");
    EXPECT_FALSE (notice.isShowing());
    EXPECT_TRUE (coloursNear (h.render().getPixelAt (panelCentre.x, panelCentre.y), plainPanel));
    h.tick (200);
    EXPECT_EQ (A::saveStatus (e), "");

    // A folder that cannot be created: an alert over the panel naming the folder and the failure.
    const auto aFile = root.getChildFile ("a-file");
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
    root.getChildFile ("kick_v01_rr02.wav").replaceWithText ("an earlier take");
    root.getChildFile ("kick_v01_rr03.wav").replaceWithText ("not in this grid");

    A::finishSave (&e, root.getChildFile ("kick.wav"));
    ASSERT_TRUE (notice.isShowing());
    EXPECT_EQ (notice.getTitle(), "Replace 1 file?");
    EXPECT_TRUE (notice.getBody().contains ("kick_v01_rr02.wav"));
    EXPECT_TRUE (notice.getBody().contains (root.getFullPathName()));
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
    EXPECT_EQ (fileNamesIn (root), "kick.dspreset kick.sfz kick_v01_rr01.wav kick_v01_rr02.wav kick_v01_rr03.wav");
    EXPECT_GT (root.getChildFile ("kick_v01_rr02.wav").getSize(), 100);
    EXPECT_EQ (root.getChildFile ("kick_v01_rr03.wav").loadFileAsString(), "not in this grid");

    // Now the two WAVs and the two presets exist: the question counts them all.
    A::finishSave (&e, root.getChildFile ("kick.wav"));
    EXPECT_EQ (notice.getTitle(), "Replace 4 files?");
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
        h.editor->askBeforeDiscarding (h.processor->getUnsavedCaptureCount(), [&quits] { ++quits; });
        ASSERT_TRUE (notice.isShowing());
        EXPECT_EQ (notice.getTitle(), "Discard 2 unsaved captures?");
        h.click (*notice.findButton (answer));
        EXPECT_FALSE (notice.isShowing());
    }
    EXPECT_EQ (quits, 1);
}
