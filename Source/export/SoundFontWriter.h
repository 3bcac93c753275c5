#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <vector>

// A save as one SoundFont 2.04 file (.sf2): 24-bit sample data, one preset, one instrument.
namespace ventora
{
struct SoundFontSample
{
    juce::String name;          // the WAV file name it stands for; shortened to fit the format's 20 characters
                                // (".wav" dropped, then the end kept, where a save's names differ;
                                // a stereo sample's halves get "_L" and "_R")
    int numChannels = 1;        // 1 or 2
    int numSamples = 0;         // at least 48 frames
    double sampleRate = 48000.0; // written rounded to whole hertz
    // The audio, read when the writer reaches it, so a save holds one sample at a time; null with a reason when it cannot be read.
    std::function<std::shared_ptr<const juce::AudioBuffer<float>> (juce::String& error)> load;
    int rootKey = 60;           // overridingRootKey
    int fineTuneCents = 0;      // fineTune generator (corrects a measured pitch), -99..99
    int loKey = 0, hiKey = 127, loVel = 1, hiVel = 127;
    // A sustain loop, end exclusive (first frame after the loop); -1: a one-shot. A loop needs
    // 8 frames before it, 8 after it and 32 in it: 8 <= loopStart, loopStart + 32 <= loopEnd <= numSamples - 8.
    int loopStart = -1, loopEnd = -1;
};

// Writes one preset (bank 0, program 0, named `title`) with one instrument holding every sample as a zone.
// Returns an error text, empty on success.
//
// Everything but the audio is checked before the first byte is written, so a refused list
// writes nothing; a load that fails leaves a partial file for the caller to discard. The stream
// must be able to seek (a file or memory stream): each sample's high words and low bytes go to
// two places in the file, and seeking lets a save read each sample once.
//
// What a player does with each zone:
// - The sample at its own level and tone whatever the velocity: the instrument's global zone sets
//   the default velocity-to-attenuation and velocity-to-filter modulators to 0 (the velocity
//   layers hold the dynamics).
// - A one-shot (sampleModes 0) plays to its end after a note-off; a looped sample (sampleModes 3)
//   loops while the key is held, then plays on to the loop's end and through its recorded
//   release. The sample's end ends the voice, so the volume envelope's release need not: it is
//   96 times the longest the sample can still play after a note-off (all of a one-shot, from the
//   loop's start for a looped sample), which takes at most 1 dB off what plays, up to the
//   longest release there is (8000 timecents, about 100 s: past a second of sample, under 1 dB
//   a second).
// `velocitySetsLevel`: the samples were brought to one loudness, so the player's default
// velocity-to-level curve stays and brings the dynamics back.
juce::String writeSoundFont (juce::OutputStream& out, const juce::String& title, const std::vector<SoundFontSample>& samples,
                            bool velocitySetsLevel = false);
} // namespace ventora
