#pragma once

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Processor = OstrelautosamplerAudioProcessor;
using Audio = std::vector<std::vector<float>>; // [channel][sample]

Audio makeSilence (int channels, int length);
// Constant level on every channel over [start, start + length).
void fillLevel (Audio& audio, int start, int length, float value);
// A square wave of the given amplitude: its level never changes.
void fillSquare (Audio& audio, int start, int length, float amplitude, int period);

// A processor with a mono or stereo layout, prepared at `sampleRate`.
std::unique_ptr<Processor> makePrepared (double sampleRate, int channels = 2);
void prepareWithChannels (Processor& p, double sampleRate, int channels);

// Runs `input` through processBlock in blocks of `blockSize`; returns the output.
Audio feed (Processor& p, const Audio& input, int blockSize = 512);

std::vector<Processor::CapturedSample> storedCaptures (const Processor& p);
Processor::CapturedSample captureInCell (const Processor& p, int column, int row);

// A scratch folder, removed with everything in it (made writable again first).
struct TempFolder
{
    juce::File root = juce::File::createTempFile ("ventora-test");
    TempFolder() { root.createDirectory(); }
    ~TempFolder() { root.setReadOnly (false, true); root.deleteRecursively(); }
};

// One isolated click per amplitude, each followed by enough silence to end its capture.
Audio clickTrain (int channels, const std::vector<float>& amplitudes);
constexpr int clickSpacing = 20000;
constexpr int clickOffset = 1000;
