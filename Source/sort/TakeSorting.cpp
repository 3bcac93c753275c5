/*
 * Turns sort choices into text and back, and measures each capture's pitch and timbre once. It
 * then deals a take's captures to keys. For a sound sort, the timbre groups take keys from 36
 * upward, with the user's moves applied and each key's group and anchor recorded. Every other
 * choice keys a capture by its pitch.
 */
#include "sort/TakeSorting.h"
#include "sort/SoundGroups.h"
#include "run/NoteRun.h"

namespace ventora
{
juce::String formatSortChoice (const SortChoice& c)
{
    switch (c.by)
    {
        case SortBy::pitch: return "pitch";
        // A count of 0, meaning the take finds the count itself, is written as plain "sound".
        case SortBy::sound: return c.soundGroups > 0 ? "sound:" + juce::String (c.soundGroups) : juce::String ("sound");
        case SortBy::loudness: break;
    }
    return "loudness";
}

bool parseSortChoice (const juce::String& text, SortChoice& choice)
{
    const auto t = text.trim();
    if (t == "loudness" || t == "pitch" || t == "sound")
    {
        // Only the three bare words reach this line, so the nested choice covers each of them.
        choice = { t == "pitch" ? SortBy::pitch : t == "sound" ? SortBy::sound : SortBy::loudness, 0 };
        return true;
    }
    const auto count = t.fromFirstOccurrenceOf ("sound:", false, false);
    // Limiting the count to three digits keeps `getIntValue` in range. Then "sound:0" and
    // "sound:65" fail the range check that follows.
    if (! t.startsWith ("sound:") || count.isEmpty() || ! count.containsOnly ("0123456789") || count.length() > 3)
        return false;
    const int n = count.getIntValue();
    if (n < 1 || n > maxSoundGroups)
        return false;
    choice = { SortBy::sound, n };
    return true;
}

SortTraits analyseCapture (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    return { estimatePitch (audio, sampleRate), describeTimbre (audio, sampleRate) };
}

namespace
{
// Each group from 36 upward in the order its first capture arrived; a moved group takes its
// key, and a group already there takes the moved one's place.
void placeGroups (const std::vector<int>& labels, const std::map<int, int>& moves, SortedKeys& sorted)
{
    // Labels are numbered by first arrival, so a label equal to the anchors found so far marks a
    // new group. Example: labels {0,1,0,2} give anchors {0,1,3}.
    std::vector<int> anchors; // per group, its first capture's place
    for (int i = 0; i < (int) labels.size(); ++i)
        if (labels[(size_t) i] >= (int) anchors.size())
            anchors.push_back (i);

    std::vector<int> keyOfGroup;
    for (int g = 0; g < (int) anchors.size(); ++g)
        keyOfGroup.push_back (juce::jmin (127, firstSoundKey + g));
    // Example: groups sit on 36, 37 and 38, and group 0 is moved to 38. Group 2 then takes 36 and
    // group 0 takes 38.
    for (int g = 0; g < (int) anchors.size(); ++g)
        if (const auto moved = moves.find (anchors[(size_t) g]); moved != moves.end())
        {
            const int from = keyOfGroup[(size_t) g];
            for (auto& k : keyOfGroup)
                if (k == moved->second)
                    k = from;
            keyOfGroup[(size_t) g] = moved->second;
        }

    for (int g = 0; g < (int) anchors.size(); ++g)
    {
        // When two groups end on one key, the later group's entry overwrites the earlier one.
        sorted.groupOfKey[keyOfGroup[(size_t) g]] = g;
        sorted.anchorOfKey[keyOfGroup[(size_t) g]] = anchors[(size_t) g];
    }
    for (const int label : labels)
        sorted.keyOf.push_back (keyOfGroup[(size_t) label]);
}
} // namespace

SortedKeys assignKeys (const SortChoice& choice, const std::vector<SortTraits>& captures, const std::map<int, int>& moves)
{
    SortedKeys sorted;
    if (choice.by == SortBy::sound)
    {
        std::vector<TimbreFeatures> sounds;
        sounds.reserve (captures.size());
        for (const auto& c : captures)
            sounds.push_back (c.timbre);
        placeGroups (groupSounds (sounds, choice.soundGroups), moves, sorted);
        return sorted;
    }
    for (const auto& c : captures)
        sorted.keyOf.push_back (c.pitch.pitched && c.pitch.key >= 0 && c.pitch.key <= 127 ? c.pitch.key : unpitchedKey);
    return sorted;
}

juce::String sortedKeyName (const SortChoice& choice, int key, const SortedKeys& sorted)
{
    // Catches `unpitchedKey` (-1) along with any other out-of-range key.
    if (key < 0 || key > 127)
        return "Unpitched";
    const auto note = noteName (key);
    if (choice.by == SortBy::sound)
        if (const auto g = sorted.groupOfKey.find (key); g != sorted.groupOfKey.end())
            return "Sound " + juce::String (g->second + 1) + " (" + note + ")";
    return note + " (" + juce::String (key) + ")";
}
} // namespace ventora
