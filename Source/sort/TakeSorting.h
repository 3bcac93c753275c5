#pragma once

#include "sort/CaptureAnalysis.h"

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

// How a live take is dealt: by loudness alone (one sound, the live grid), or first by what each
// capture is (its pitch, or its sound) and then, key by key, by loudness.
namespace ventora
{
enum class SortBy { loudness, pitch, sound };

struct SortChoice
{
    SortBy by = SortBy::loudness;
    int soundGroups = 0; // sound: how many groups; 0 lets the take find how many

    bool isSorted() const noexcept { return by != SortBy::loudness; }
    bool operator== (const SortChoice& o) const noexcept
    {
        return by == o.by && (by != SortBy::sound || soundGroups == o.soundGroups);
    }
    bool operator!= (const SortChoice& o) const noexcept { return ! (*this == o); }
};

constexpr int maxSoundGroups = 64;
constexpr int firstSoundKey = 36; // groups take keys from here upward, as drum maps do

// "loudness", "pitch", "sound", "sound:8"; and back, false for anything else.
juce::String formatSortChoice (const SortChoice&);
bool parseSortChoice (const juce::String& text, SortChoice& choice);

// What a capture is, measured once on the capture worker.
struct SortTraits
{
    PitchEstimate pitch;
    TimbreFeatures timbre {};
    bool timbreOutdated = false; // read from an older journal: heard again from the file on restore
};
SortTraits analyseCapture (const juce::AudioBuffer<float>& audio, double sampleRate);

// Captures are placed by key; a pitch take's unpitched captures have no key.
constexpr int unpitchedKey = -1;

// Where each capture goes, in the order given (captures in their order of arrival).
// `moves`: a sound group, named by its first capture's place, moved by the user to a key.
struct SortedKeys
{
    std::vector<int> keyOf;          // per capture: its key, or unpitchedKey
    std::map<int, int> groupOfKey;   // sound: key -> group number (0-based, by first arrival)
    std::map<int, int> anchorOfKey;  // sound: key -> the place of its group's first capture
};
SortedKeys assignKeys (const SortChoice&, const std::vector<SortTraits>& captures, const std::map<int, int>& moves);

// "Sound 3 (D2)" for a sound group, "C4 (60)" for a key, "Unpitched" for no key.
juce::String sortedKeyName (const SortChoice&, int key, const SortedKeys&);
} // namespace ventora
