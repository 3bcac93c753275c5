// The run panel and the grid of one key, over an editor whose processor is driven offline by a
// synthetic instrument.
#include "EditorHarness.h"
#include "run/KeyGridView.h"
#include "MessagePump.h"
#include "run/NoteRunPanel.h"
#include "SyntheticInstrument.h"

namespace
{
using A = EditorTestAccess;

template <typename T>
std::vector<T*> childrenOfType (juce::Component& parent)
{
    std::vector<T*> found;
    for (auto* child : parent.getChildren())
    {
        if (auto* c = dynamic_cast<T*> (child))
            found.push_back (c);
        for (auto* inner : childrenOfType<T> (*child))
            found.push_back (inner);
    }
    return found;
}

juce::TextButton* button (juce::Component& panel, const juce::String& text)
{
    for (auto* b : childrenOfType<juce::TextButton> (panel))
        if (b->getButtonText() == text)
            return b;
    return nullptr;
}

juce::String statusText (juce::Component& panel)
{
    juce::String text;
    for (auto* label : childrenOfType<juce::Label> (panel))
        if (label->getText().contains ("notes") || label->getText().contains ("MIDI"))
            text << label->getText();
    return text;
}

// A click at the centre of a component anywhere inside the editor.
void clickOn (EditorHarness& h, juce::Component& c)
{
    h.click ((c.getScreenBounds().getCentre() - h.editor->getScreenPosition()).toFloat());
}
} // namespace

TEST (NoteRunPanelText, KeysVelocitiesAndTimeLeft)
{
    const std::pair<const char*, int> keys[] = {
        { "60", 60 }, { "C4", 60 }, { "c1", 24 }, { "C6", 84 }, { "F#3", 54 }, { "Bb2", 46 }, { "C-1", 0 },
        { "G9", 127 }, { "G#9", -1 }, { "128", -1 }, { "H2", -1 }, { "C", -1 }, { "", -1 }, { "-3", -1 },
    };
    for (const auto& [text, key] : keys)
        EXPECT_EQ (parseKey (text), key) << text;
    EXPECT_EQ (ventora::parseVelocities ("32 64, 96;127"), (std::vector<int> { 32, 64, 96, 127 }));
    EXPECT_TRUE (ventora::parseVelocities ("32 loud").empty());
    EXPECT_EQ (formatTimeLeft (42.2), "43 s");
    EXPECT_EQ (formatTimeLeft (65.0), "1 min 05 s");
    for (int key = 0; key <= 127; ++key)
        EXPECT_EQ (parseKey (formatKey (key)), key) << formatKey (key);
    EXPECT_EQ (ventora::formatSeconds (2.0), "2");
    EXPECT_EQ (ventora::formatSeconds (0.512), "0.512");
    EXPECT_EQ (KeyGridView::keyName (60), "C4 (60)");
    EXPECT_EQ (KeyGridView::keyName (61), "C#4 (61)");
}

TEST (NoteRunPanel, OpensFromTheHeaderWithAMusiciansDefaultsAndStartsAndCancels)
{
    EditorHarness h;
    auto& p = *h.processor;
    h.click (A::runButton (*h.editor));
    auto* panel = A::noteRunPanel (*h.editor);
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (panel->getBounds(), h.editor->getLocalBounds());

    juce::StringArray texts;
    for (auto* field : childrenOfType<juce::TextEditor> (*panel))
        texts.add (field->getText());
    EXPECT_EQ (texts.joinIntoString ("|"), "C1|C6|3|4|32 64 96 127|1|2|3|0.5");

    // A count rewrites the list spread evenly.
    auto fields = childrenOfType<juce::TextEditor> (*panel);
    fields[3]->setText ("3", true);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return fields[4]->getText() == "42 85 127"; })) << fields[4]->getText();
    fields[3]->setText ("4", true);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return fields[4]->getText() == "32 64 95 127"; })) << fields[4]->getText();
    fields[4]->setText ("32 64 96 127", false);

    // START plays the defaults: 21 keys x 4 velocities.
    h.click (*button (*panel, "START"));
    ASSERT_TRUE (p.isNoteRunActive());
    EXPECT_FALSE (button (*panel, "START")->isEnabled());
    EXPECT_TRUE (statusText (*panel).contains ("0 / 84 notes")) << statusText (*panel);

    h.click (*button (*panel, "CANCEL"));
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    EXPECT_FALSE (p.isNoteRunActive());
    bool allNotesOff = false;
    for (const auto meta : midi)
        allNotesOff = allNotesOff || meta.getMessage().isAllNotesOff();
    EXPECT_TRUE (allNotesOff);
}

// The panel covers the editor but owns only its band: the header's buttons and the logo still
// take their clicks, and the band's own controls theirs.
TEST (NoteRunPanel, TheHeaderAnswersWhileThePanelIsOpen)
{
    EditorHarness h ({ 0.5f }, true); // a capture lights SAVE; the app's editor shows SETTINGS
    h.click (A::runButton (*h.editor));
    auto* panel = A::noteRunPanel (*h.editor);
    ASSERT_NE (panel, nullptr);
    h.tick();

    for (auto* b : { &A::saveButton (*h.editor), &A::settingsButton (*h.editor), &A::runButton (*h.editor) })
    {
        ASSERT_TRUE (b->isShowing() && b->isEnabled()) << b->getButtonText();
        int clicks = 0;
        b->onClick = [&clicks] { ++clicks; };
        h.click (*b);
        EXPECT_EQ (clicks, 1) << b->getButtonText();
    }
    auto* field = childrenOfType<juce::TextEditor> (*panel).front();
    const auto inField = field->getScreenBounds().getCentre() - h.editor->getScreenPosition();
    EXPECT_TRUE (panel->isParentOf (h.editor->getComponentAt (inField)));

    h.click (A::layout (*h.editor).logo.getCentre().toFloat());
    EXPECT_TRUE (A::aboutShown (*h.editor));
}

// What the fields were set to outlives the panel, and a state restored under the open panel
// (a host loading a project) shows in it.
TEST (NoteRunPanel, KeepsItsSettingsAcrossClosingAndFollowsARestoredState)
{
    EditorHarness h;
    auto& p = *h.processor;
    const auto openPanel = [&h]
    {
        h.click (A::runButton (*h.editor));
        return A::noteRunPanel (*h.editor);
    };
    const auto fieldTexts = [] (juce::Component& panel)
    {
        juce::StringArray texts;
        for (auto* field : childrenOfType<juce::TextEditor> (panel))
            texts.add (field->getText());
        return texts.joinIntoString ("|");
    };
    auto* panel = openPanel();
    ASSERT_NE (panel, nullptr);
    const juce::StringArray typed { "C3", "C5", "12", "2", "60 120", "2", "0.512", "1.5", "2" };
    auto fields = childrenOfType<juce::TextEditor> (*panel);
    ASSERT_EQ (fields.size(), (size_t) typed.size());
    for (int i = 0; i < typed.size(); ++i)
    {
        fields[(size_t) i]->setText (typed[i], true); // as typed, one field after the other
        ASSERT_TRUE (drainMessages());
    }
    ASSERT_TRUE (juce::exactlyEqual (p.getRunSettings().gapSeconds, 2.0));

    h.click (*button (*panel, "CLOSE"));
    ASSERT_TRUE (pumpMessagesUntil ([&h] { return A::noteRunPanel (*h.editor) == nullptr; }));
    panel = openPanel();
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (fieldTexts (*panel), typed.joinIntoString ("|"));
    EXPECT_EQ (p.getRunSettings().velocities, (std::vector<int> { 60, 120 }));

    Processor fresh;
    juce::MemoryBlock defaults;
    fresh.getStateInformation (defaults);
    p.setStateInformation (defaults.getData(), (int) defaults.getSize());
    EXPECT_TRUE (pumpMessagesUntil ([&] { return fieldTexts (*panel) == "C1|C6|3|4|32 64 96 127|1|2|3|0.5"; })) << fieldTexts (*panel);
}

TEST (NoteRunPanel, WithoutAnOutputTheRunSaysWhyAndDoesNotStart)
{
    EditorHarness h;
    h.processor->setMidiOutputProblem ("No MIDI output chosen: pick one in SETTINGS");
    h.click (A::runButton (*h.editor));
    auto* panel = A::noteRunPanel (*h.editor);
    ASSERT_NE (panel, nullptr);
    h.click (*button (*panel, "START"));
    EXPECT_FALSE (h.processor->isNoteRunActive());
    EXPECT_TRUE (statusText (*panel).contains ("No MIDI output chosen")) << statusText (*panel);
}

TEST (NoteRunPanel, TheKeyGridStepsThroughTheKeysAndAuditions)
{
    EditorHarness h;
    auto& p = *h.processor;
    ventora::RunSettings s;
    s.lowKey = 48;
    s.highKey = 52;
    s.step = 4;
    s.velocities = { 50, 110 };
    s.roundRobins = 2;
    s.noteSeconds = 0.2;
    s.tailSeconds = 0.3;
    s.gapSeconds = 0.05;
    ASSERT_EQ (p.startNoteRun (s), "");
    playRunAnswered (p);

    h.click (A::runButton (*h.editor));
    auto* panel = A::noteRunPanel (*h.editor);
    ASSERT_NE (panel, nullptr);
    auto* grid = childrenOfType<KeyGridView> (*panel).front();
    EXPECT_EQ (grid->getShownKey(), 48);
    EXPECT_TRUE (statusText (*panel).contains ("8 / 8 notes")) << statusText (*panel);
    EXPECT_TRUE (statusText (*panel).contains (juce::String::fromUTF8 ("Room: under \u2212" "96 dBFS"))) << statusText (*panel);

    clickOn (h, *button (*grid, ">"));
    EXPECT_EQ (grid->getShownKey(), 52);
    EXPECT_FALSE (button (*grid, ">")->isEnabled());
    clickOn (h, *button (*grid, "<"));
    EXPECT_EQ (grid->getShownKey(), 48);

    // A click on the loud layer's second round robin plays that capture.
    const auto cell = grid->cellBounds (1, 1).getCentre() + grid->getScreenPosition() - h.editor->getScreenPosition();
    h.click (cell.toFloat());
    ASSERT_TRUE (panel->isShowing());
    const auto preview = p.getPreviewState();
    EXPECT_EQ (preview.position, 0);
    const auto expected = p.getKeyedTake().gridOf (48).cells[3];
    EXPECT_EQ (preview.numSamples, expected.numSamples);
    EXPECT_EQ (expected.note.velocity, 110);
}

TEST (NoteRunPanel, SaysWhenTheRunsTakeIsNotProtected)
{
    EditorHarness h;
    auto& p = *h.processor;
    // A file where the journal's folder should go: nothing can be written there.
    juce::TemporaryFile blocker;
    ASSERT_TRUE (blocker.getFile().replaceWithText ("not a folder"));
    p.enableJournal (blocker.getFile().getChildFile ("sessions"));
    ventora::RunSettings s;
    s.lowKey = s.highKey = 60;
    s.velocities = { 100 };
    s.noteSeconds = 0.2;
    s.tailSeconds = 0.3;
    ASSERT_EQ (p.startNoteRun (s), "");
    playRunAnswered (p);
    p.flushJournal();

    h.click (A::runButton (*h.editor));
    auto* panel = A::noteRunPanel (*h.editor);
    ASSERT_NE (panel, nullptr);
    EXPECT_TRUE (statusText (*panel).contains ("This take is not protected")) << statusText (*panel);
    EXPECT_NE (p.getKeyedTake().captures().at (0).audio, nullptr);
}
