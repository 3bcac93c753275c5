/*
 * Test helpers that build audio as one float vector per channel, prepare the processor for offline
 * rendering, push audio through `processBlock` block by block, and read the resulting captures
 * back. `feed` waits for pending captures after its last block, so `storedCaptures` and
 * `captureInCell` called afterwards see every capture the run made. The capture matrix is read as
 * a flat array of 12 columns per row, each entry an index for `copyCapture`.
 */
#include "TestSupport.h"

Audio makeSilence (int channels, int length)
{
    return Audio ((size_t) channels, std::vector<float> ((size_t) length, 0.0f));
}

void fillLevel (Audio& audio, int start, int length, float value)
{
    // The caller keeps start + length within every channel's length, because the index is not
    // clamped.
    for (auto& ch : audio)
        for (int i = start; i < start + length; ++i)
            ch[(size_t) i] = value;
}

void fillSquare (Audio& audio, int start, int length, float amplitude, int period)
{
    for (auto& ch : audio)
        for (int i = 0; i < length; ++i)
            ch[(size_t) (start + i)] = (i % period) < period / 2 ? amplitude : -amplitude;
}

void prepareWithChannels (Processor& p, double sampleRate, int channels)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    Processor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    EXPECT_TRUE (p.setBusesLayout (layout));
    // Rendered as fast as the test can, like an offline bounce: the audio thread then waits for
    // the worker instead of missing a hit when the worker falls behind.
    p.setNonRealtime (true);
    // The layout has to be accepted before preparing, so the processor is prepared with the
    // channel count the test asked for.
    p.prepareToPlay (sampleRate, 512);
}

std::unique_ptr<Processor> makePrepared (double sampleRate, int channels)
{
    auto p = std::make_unique<Processor>();
    prepareWithChannels (*p, sampleRate, channels);
    return p;
}

Audio feed (Processor& p, const Audio& input, int blockSize)
{
    const int channels = (int) input.size();
    const int length = channels > 0 ? (int) input[0].size() : 0;
    Audio output = makeSilence (channels, length);
    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < length; start += blockSize)
    {
        // Only the last block can be short: with length 1000 and blockSize 512, the blocks are 512
        // and then 488 samples.
        const int n = std::min (blockSize, length - start);
        // Passing avoidReallocating keeps the existing storage when the final, shorter block
        // shrinks the buffer.
        block.setSize (channels, n, false, false, true);
        for (int ch = 0; ch < channels; ++ch)
            block.copyFrom (ch, 0, input[(size_t) ch].data() + start, n);
        p.processBlock (block, midi);
        for (int ch = 0; ch < channels; ++ch)
            std::copy (block.getReadPointer (ch), block.getReadPointer (ch) + n, output[(size_t) ch].begin() + start);
    }
    // Captures finish on a worker, so without this wait a caller that inspects captures right
    // after `feed` could miss the last ones.
    p.waitForPendingCaptures();
    return output;
}

std::vector<Processor::CapturedSample> storedCaptures (const Processor& p)
{
    std::vector<Processor::CapturedSample> result;
    for (int i = 0; i < p.getNumCaptures(); ++i)
    {
        Processor::CapturedSample s;
        EXPECT_TRUE (p.copyCapture (i, s));
        result.push_back (std::move (s));
    }
    return result;
}

Processor::CapturedSample captureInCell (const Processor& p, int column, int row)
{
    Processor::CapturedSample s;
    const auto matrix = p.getMatrixSnapshot();
    // The cell at column 3, row 1 is entry 15. That entry is a capture index, not the capture
    // itself.
    EXPECT_TRUE (p.copyCapture (matrix[(size_t) (column + row * 12)], s));
    return s;
}

Audio clickTrain (int channels, const std::vector<float>& amplitudes)
{
    Audio audio = makeSilence (channels, clickSpacing * (int) amplitudes.size());
    for (size_t i = 0; i < amplitudes.size(); ++i)
        fillLevel (audio, (int) i * clickSpacing + clickOffset, 1, amplitudes[i]);
    return audio;
}
