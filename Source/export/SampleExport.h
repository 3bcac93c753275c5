#pragma once

#include "export/LoopPoints.h"
#include "export/Loudness.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <vector>

// Writing a collected grid to disk: shared by the app and ventora-slice, no GUI.
namespace ventora
{
struct ExportCell
{
    std::shared_ptr<const juce::AudioBuffer<float>> audio;
    double sampleRate = 0.0;
    int velocityIndex = 0;
    int roundRobinIndex = 0;
    int key = -1; // the MIDI key a run played; -1 for a live take; unplacedKey for a capture on none
    // Audio kept on disk instead (a run's take): read as the save writes the cell, so a save
    // holds only the cells being written. Returns null with a reason when it cannot be read.
    std::function<std::shared_ptr<const juce::AudioBuffer<float>> (juce::String& error)> load {};
    int numSamples = 0; // the length of audio that `load` reads
    int numChannels = 0; // and its channels
    LoopPoints loop {}; // a sustained note's loop, already crossfaded into its audio
    float peak = -1.0f; // its largest absolute sample when known, else negative
    float tuneCents = 0.0f; // played this much off its key's pitch: corrects a measured pitch
};

struct ExportOptions
{
    bool writeSfz = true;
    bool writeDecentSampler = true;
    int rootKey = 60;
    int writerThreads = 0; // files written at once: 0 for one per core, at most 4
    std::vector<int> velocitiesSent; // a run's velocities, ascending: its layers' ranges
    bool ownKeyOnly = false; // each key's samples play on that key alone, never transposed (sounds, not notes)
    // A Hydrogen drum kit (.h2drumkit) too, its instruments named by key.
    std::function<juce::String (int key)> drumKitNames {};
    bool writeSoundFont = true;
    bool writeDrumKit = true; // the Hydrogen kit, when the take has one (see drumKitNames)
    LoudnessChoice loudness;
};

struct ExportResult
{
    juce::String message;        // one of the fixed texts, plus the presets' outcome when they fail
    int cellsTotal = 0;
    int cellsWritten = 0;
    int filesReplaced = 0;       // files of the same names that existed and were replaced
    juce::StringArray failures;  // "name: reason", one per file that was not written
    juce::StringArray written;   // names of the files written, WAVs and presets
    bool folderUsable = false;   // false for "No samples to save" and "Cannot create output folder"

    bool everythingWritten() const noexcept { return folderUsable && failures.isEmpty() && cellsWritten == cellsTotal; }
};

// The start of every file name: the typed name trimmed and made legal, without leading dots
// (which would hide the files), "autosample" when nothing is left.
juce::String exportBaseName (const juce::String& typedName);
// Why no file can be named after `typedName` ("too long: ..."), empty when every file of a save
// can be: file systems hold names of at most 255 bytes, and the longest a save adds is
// "_v12_rr05.wav".
// A run's saves add "_k127" more.
juce::String exportBaseNameProblem (const juce::String& typedName, bool keyed = false);
// legalBase + "_v03_rr02.wav"
juce::String exportFileName (const juce::String& legalBase, int velocityIndex, int roundRobinIndex);
// A sorted take's capture that no key took (no clear pitch): saved, but in no preset.
constexpr int unplacedKey = -2;
// legalBase + "_k060_v03_rr02.wav" for a key's cell; the live name for key -1;
// legalBase + "_unpitched_007.wav" for the 7th capture on no key
juce::String exportFileName (const juce::String& legalBase, int key, int velocityIndex, int roundRobinIndex);
// A file named `fileName` directly inside `folder`, whatever the name looks like; null File
// when the name is not a single path component.
juce::File exportTarget (const juce::File& folder, const juce::String& fileName);

// The names a save of these cells writes: the WAVs in order, then the presets.
juce::StringArray exportFileNames (const juce::String& typedName, const std::vector<ExportCell>& cells, const ExportOptions& = {});
// How many of those already exist in the folder (the files a save would replace).
int countExistingFiles (const juce::File& folder, const juce::StringArray& names);

// Writes every cell as a 24-bit WAV and then the presets. Each file goes to a temporary file
// beside its target and replaces the target only once written, flushed and checked. A name too
// long for the files writes nothing.
ExportResult writeExport (const juce::File& folder, const juce::String& typedName,
                          const std::vector<ExportCell>& cells, const ExportOptions& = {});

// The framework's float-to-integer rule for its writers (-1 and below to the smallest int, +1 and
// above to the largest, else x × 2147483647 rounded half to even): a 24-bit file keeps the top
// 24 bits, so every file of a save holds the same values.
void floatsToWriterInts (int* dest, const float* src, int numSamples) noexcept;

// Writes `target` through a temporary file in its folder: `write` fills and checks the temporary
// file and returns an error text, or nothing when it is complete. Any failure leaves the target
// as it was and removes the temporary file. Returns the error text, empty on success.
juce::String replaceFileSafely (const juce::File& target,
                                const std::function<juce::String (const juce::File& temporary)>& write);
} // namespace ventora
