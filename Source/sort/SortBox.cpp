/*
 * A combo box that maps its item ids to sort choices and back. It hands a user's pick to the
 * processor and falls back to the previous choice when the processor refuses it. `refresh` brings
 * in changes made elsewhere. `shown` holds the choice last shown or accepted; both `refresh` and
 * `chosen` compare against it.
 */
#include "sort/SortBox.h"

namespace
{
// Group-count items are numbered 100 plus the count, so "Sort: 5 sounds" has id 105. Every id is
// non-zero, because a JUCE ComboBox reserves 0 for no selection.
constexpr int loudnessItem = 1, pitchItem = 2, soundItem = 3, soundGroupsItem = 100; // + the count
constexpr int largestOfferedGroups = 16;
} // namespace

SortBox::SortBox (OstrelautosamplerAudioProcessor& p, std::function<void (const juce::String&)> refused)
    : processor (p), onRefused (std::move (refused))
{
    addItem ("Sort: loudness", loudnessItem);
    addItem ("Sort: pitch", pitchItem);
    addItem ("Sort: sound", soundItem);
    addSectionHeading ("Sound, this many groups");
    for (int n = 2; n <= largestOfferedGroups; ++n)
        addItem ("Sort: " + juce::String (n) + " sounds", soundGroupsItem + n);
    setTooltip ("How a live take is dealt: by loudness alone, or first by the note or the sound each capture is");
    // Sent without notification, so building the box never calls the processor.
    setSelectedId (loudnessItem, juce::dontSendNotification);
    onChange = [this] { chosen(); };
}

ventora::SortChoice SortBox::choiceOfItem (int itemId)
{
    switch (itemId)
    {
        case pitchItem: return { ventora::SortBy::pitch, 0 };
        case soundItem: return { ventora::SortBy::sound, 0 };
        default: break;
    }
    // Example: id 105 gives sound with 5 groups. Any other id, loudness included, gives the
    // default choice, which is loudness.
    if (itemId > soundGroupsItem)
        return { ventora::SortBy::sound, itemId - soundGroupsItem };
    return {};
}

int SortBox::itemOfChoice (const ventora::SortChoice& c)
{
    switch (c.by)
    {
        case ventora::SortBy::pitch: return pitchItem;
        case ventora::SortBy::sound:
            // A count outside 2..16, such as 0 or 20, maps to the plain "Sort: sound" item.
            return c.soundGroups >= 2 && c.soundGroups <= largestOfferedGroups ? soundGroupsItem + c.soundGroups : soundItem;
        case ventora::SortBy::loudness: break;
    }
    return loudnessItem;
}

void SortBox::refresh()
{
    const auto c = processor.getSortChoice();
    // An unchanged choice returns early, so the text set for an unoffered count is not reset on
    // every refresh.
    if (c == shown)
        return;
    shown = c;
    setSelectedId (itemOfChoice (c), juce::dontSendNotification);
    // A count the box does not offer still shows what it is.
    if (c.by == ventora::SortBy::sound && itemOfChoice (c) == soundItem && c.soundGroups > 0)
        setText ("Sort: " + juce::String (c.soundGroups) + " sounds", juce::dontSendNotification);
}

void SortBox::chosen()
{
    const auto choice = choiceOfItem (getSelectedId());
    // A non-empty string is the processor's reason for refusing the choice.
    if (const auto why = processor.setSortChoice (choice); why.isNotEmpty())
    {
        // Restoring the previous selection without notification keeps `chosen` from running again.
        setSelectedId (itemOfChoice (shown), juce::dontSendNotification);
        if (onRefused)
            onRefused (why);
        return;
    }
    // `shown` changes only when the processor accepts the choice.
    shown = choice;
}
