/*
 * Shows one key of the processor's keyed take as a grid of cells. refresh copies the key list, the
 * chosen key's grid and the sort facts out of the take, and paint, title and mouseDown work only
 * from those copies, so they see a change in the take only after the next refresh. cellBounds is
 * shared by drawing and clicking, so a cell is auditioned exactly where it is drawn. The arrow
 * buttons and the move menu both go through showKey, which refreshes. Repaints happen only when a
 * text summary of what is shown changes.
 */
#include "run/KeyGridView.h"
#include "ui/EditorStyle.h"
#include "run/NoteRunPanel.h"

#include <cmath>

// Both arrows step through the key list that refresh last stored, and do nothing until refresh has
// filled it.
KeyGridView::KeyGridView (OstrelautosamplerAudioProcessor& p) : processor (p)
{
    for (auto* button : { &previousButton, &nextButton })
    {
        button->setColour (juce::TextButton::textColourOffId, optionsGold);
        addAndMakeVisible (*button);
    }
    previousButton.onClick = [this] { stepKey (-1); };
    nextButton.onClick = [this] { stepKey (1); };
}

// -1, which shownKey holds when no key is captured, and anything above 127 read "-" instead of a
// name.
juce::String KeyGridView::keyName (int key)
{
    if (key < 0 || key > 127)
        return "-";
    return formatKey (key) + " (" + juce::String (key) + ")";
}

void KeyGridView::refresh()
{
    // If the shown key has left the take, or none was shown yet, fall back to the first listed
    // key, or to -1 when the take holds none.
    keys = processor.getKeyedTake().keys();
    if (std::find (keys.begin(), keys.end(), shownKey) == keys.end())
        shownKey = keys.empty() ? -1 : keys.front();
    const auto& take = processor.getKeyedTake();
    grid = take.gridOf (shownKey);
    sorted = take.isSorted();
    // Only a take sorted by sound offers the move menu, and only while a real key is shown.
    movable = sorted && take.getSortChoice().by == ventora::SortBy::sound && shownKey >= 0;
    // Name and counts are read only for a sorted take; an unsorted one leaves them empty or zero,
    // so title and summary can switch on sorted alone.
    shownName = sorted ? take.nameOfKey (shownKey) : juce::String();
    keyedCount = sorted ? take.size() : 0;
    unpitchedCount = sorted ? take.countAt (ventora::unpitchedKey) : 0;
    // The arrows grey out at either end of the list, and both grey out while it is empty.
    previousButton.setEnabled (! keys.empty() && shownKey != keys.front());
    nextButton.setEnabled (! keys.empty() && shownKey != keys.back());

    // An idle take draws nothing.
    auto seen = shownName + " " + juce::String (shownKey) + " " + juce::String (keyedCount) + " " + juce::String (unpitchedCount)
                + " " + juce::String ((int) keys.size()) + " " + juce::String ((int) grid.orderDiffersFromSent);
    // Every cell's note index (-1 when empty) and peak join the string, so a new capture, or a
    // louder one in the same cell, changes it and repaints.
    for (const auto& c : grid.cells)
        seen << " " << (c.isEmpty() ? -1 : c.noteIndex) << ":" << c.peak;
    // Comparing with the last string skips the repaint when a repeated refresh finds nothing new.
    if (seen != shownState)
    {
        shownState = seen;
        repaint();
    }
}

// The key is set before refresh so refresh keeps it when the take has it; an absent key is
// replaced by the first one, so no key without captures is shown.
void KeyGridView::showKey (int key)
{
    shownKey = key;
    refresh();
}

// Moves within the key list: from 48 in {36, 48, 60}, +1 shows 60 and -1 shows 36, and a step past
// either end is ignored rather than wrapping.
void KeyGridView::stepKey (int direction)
{
    const auto at = std::find (keys.begin(), keys.end(), shownKey);
    if (at == keys.end())
        return;
    const auto index = (at - keys.begin()) + direction;
    if (index >= 0 && index < (std::ptrdiff_t) keys.size())
        showKey (keys[(size_t) index]);
}

juce::Rectangle<int> KeyGridView::gridArea() const
{
    // The title row above (22 px) and the summary line below (14 px) are kept out of the cells.
    return getLocalBounds().withTrimmedTop (22).withTrimmedBottom (14);
}

juce::Rectangle<int> KeyGridView::cellBounds (int layer, int roundRobin) const
{
    const auto area = gridArea();
    // An empty grid gives an empty rectangle, which no click contains.
    if (grid.layers < 1 || grid.roundRobins < 1)
        return {};
    // Integer division leaves spare pixels at the right and bottom, and each cell is drawn 2 px
    // smaller for a gap: in a 300-px-wide area with 4 layers, layer 2 starts 150 px in and is 73
    // px wide.
    const int w = area.getWidth() / grid.layers, h = area.getHeight() / grid.roundRobins;
    return { area.getX() + layer * w, area.getY() + roundRobin * h, w - 2, h - 2 };
}

void KeyGridView::resized()
{
    // The arrows sit in the corners of the 18-px title row, outside the 28-px margins titleArea
    // leaves.
    previousButton.setBounds (0, 0, 24, 18);
    nextButton.setBounds (getWidth() - 24, 0, 24, 18);
}

void KeyGridView::paint (juce::Graphics& g)
{
    g.setColour (cream);
    g.setFont (boldFont (11.5f));
    g.drawFittedText (title(), titleArea(), juce::Justification::centred, 1);

    for (int layer = 0; layer < grid.layers; ++layer)
        for (int rr = 0; rr < grid.roundRobins; ++rr)
        {
            const auto r = cellBounds (layer, rr).toFloat();
            // Cells are stored layer by layer within each round robin: in a 4-layer grid, layer 1
            // of round robin 2 is cell 9.
            const auto& cell = grid.cells[(size_t) (layer + rr * grid.layers)];
            g.setColour (! cell.isEmpty() ? optionsGold.withAlpha (0.22f) : black.withAlpha (0.45f));
            g.fillRoundedRectangle (r, 2.0f);
            g.setColour (optionsGold.withAlpha (0.5f));
            g.drawRoundedRectangle (r, 2.0f, 1.0f);
            if (! cell.isEmpty())
            {
                g.setColour (cream);
                g.setFont (plainFont (10.0f));
                // A peak of 0.5 reads -6.0 dB; a zero peak shows -60.0 instead of the logarithm of
                // zero.
                const auto db = cell.peak > 0.0f ? 20.0f * std::log10 (cell.peak) : -60.0f;
                // The sent velocity is added only for an unsorted take.
                g.drawFittedText (juce::String (db, 1) + (sorted ? juce::String() : "\nv" + juce::String (cell.note.velocity)),
                                  r.toNearestInt(), juce::Justification::centred, 2);
            }
        }

    if (sorted)
    {
        g.setColour (optionsGold);
        g.setFont (plainFont (10.0f));
        g.drawFittedText (sortedSummary(), getLocalBounds().removeFromBottom (12), juce::Justification::centredLeft, 1);
    }
    else if (grid.orderDiffersFromSent)
    {
        g.setColour (optionsGold);
        g.setFont (plainFont (10.0f));
        g.drawFittedText ("Dealt by loudness: differs from the velocities sent", getLocalBounds().removeFromBottom (12),
                          juce::Justification::centredLeft, 1);
    }
}

juce::String KeyGridView::title() const
{
    // A sorted take says nothing is captured only when it has no key and no captures; otherwise it
    // shows the take's own name for the key.
    if (sorted)
        return shownKey == -1 && keyedCount == 0 ? juce::String ("Nothing captured yet") : shownName;
    return shownKey < 0 ? juce::String ("No key captured yet") : "KEY " + keyName (shownKey);
}

juce::String KeyGridView::sortedSummary() const
{
    // When unpitched captures exist, one entry of the key list belongs to them and is left out of
    // the count: 5 captures over two pitched keys plus the unpitched one read "5 captures on 2
    // keys".
    const int keyCount = (int) keys.size() - (unpitchedCount > 0 ? 1 : 0);
    auto text = juce::String (keyedCount) + (keyedCount == 1 ? " capture on " : " captures on ") + juce::String (keyCount)
                + (keyCount == 1 ? " key" : " keys");
    if (unpitchedCount > 0)
        text << " · " << unpitchedCount << " unpitched (not saved)";
    if (movable)
        text << " · click the name to move it";
    return text;
}

void KeyGridView::offerMove()
{
    juce::PopupMenu menu;
    // Eleven octave submenus cover all 128 keys; the last holds only 120..127.
    for (int octave = 0; octave <= 10; ++octave)
    {
        juce::PopupMenu keysOfOctave;
        for (int key = octave * 12; key < std::min (128, octave * 12 + 12); ++key)
            keysOfOctave.addItem (key + 1, keyName (key), key != shownKey, key == shownKey);
        menu.addSubMenu (ventora::noteName (octave * 12) + " - " + ventora::noteName (std::min (127, octave * 12 + 11)), keysOfOctave);
    }
    // The key being moved is captured now, and the view is held through a SafePointer, since the
    // view may be gone or may show another key by the time a choice arrives.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this),
                        [safeThis = juce::Component::SafePointer<KeyGridView> (this), from = shownKey] (int chosen)
    {
        if (safeThis == nullptr || chosen <= 0)
            return;
        // The view follows the sound to its new key only when the processor accepted the move.
        if (safeThis->processor.moveSortedGroup (from, chosen - 1))
            safeThis->showKey (chosen - 1);
    });
}

void KeyGridView::mouseDown (const juce::MouseEvent& e)
{
    // A click on the title of a movable take opens the move menu and auditions nothing; otherwise
    // a click in a cell previews that layer and round robin of the shown key.
    if (movable && titleArea().contains (e.getPosition()))
    {
        offerMove();
        return;
    }
    for (int layer = 0; layer < grid.layers; ++layer)
        for (int rr = 0; rr < grid.roundRobins; ++rr)
            if (cellBounds (layer, rr).contains (e.getPosition()))
                processor.startKeyPreview (shownKey, layer, rr);
}
