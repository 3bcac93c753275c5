// The engine under arbitrary audio and commands, as the audio and message threads
// would interleave them. The bytes choose every block size, sample and call.
#include "FuzzChecks.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>

namespace
{
// The cases 6 and 7 fall to the default, so an ordinary value between -1.5 and 1.5 is chosen for
// two of the eight selector values, and the other six yield NaN, infinities, denormals, full scale
// or raw bit patterns.
float chooseSample (FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange (0, 7))
    {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        // The multiplier is a byte from 0 to 255, so this case can also return exactly zero.
        case 3: return std::numeric_limits<float>::denorm_min() * (float) in.ConsumeIntegral<uint8_t>();
        case 4: return in.ConsumeBool() ? 1.0f : -1.0f;
        // Four input bytes are read as a float, which reaches any bit pattern, including NaNs with
        // payloads. Returns 0 when fewer than four bytes remain.
        case 5: { float f; const auto bytes = in.ConsumeBytes<uint8_t> (4); if (bytes.size() < 4) return 0.0f; std::memcpy (&f, bytes.data(), 4); return f; }
        default: return in.ConsumeFloatingPointInRange (-1.5f, 1.5f);
    }
}

void fillBlock (FuzzedDataProvider& in, juce::AudioBuffer<float>& block)
{
    const int n = block.getNumSamples();
    // One pattern is chosen for the whole block and applied to every channel.
    switch (in.ConsumeIntegralInRange (0, 3))
    {
        case 0: // silence
            block.clear();
            break;
        case 1: // a square wave, full scale or not
        {
            // The amplitude can be NaN or infinite. A period of 2 gives a sample-by-sample
            // alternation.
            const float amplitude = chooseSample (in);
            const int period = in.ConsumeIntegralInRange (2, 400);
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                for (int t = 0; t < n; ++t)
                    block.setSample (ch, t, (t % period) < period / 2 ? amplitude : -amplitude);
            break;
        }
        case 2: // a constant level
        {
            const float level = chooseSample (in);
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, n);
            break;
        }
        default: // sample by sample
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                for (int t = 0; t < n; ++t)
                    block.setSample (ch, t, chooseSample (in));
            break;
    }
}

void prepare (OstrelautosamplerAudioProcessor& p, FuzzedDataProvider& in)
{
    // The list includes zero, a negative rate, NaN, infinity, a very large and a very small rate
    // alongside the usual ones, so prepareToPlay sees invalid rates as well as valid ones.
    static const double rates[] = { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 0.0, -1.0,
                                    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0e12, 100.0 };
    const auto set = in.ConsumeBool() ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
    OstrelautosamplerAudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    p.releaseResources();
    // Whether the layout is accepted is not checked; in either case the processor is prepared
    // again right after.
    p.setBusesLayout (layout);
    p.prepareToPlay (rates[in.ConsumeIntegralInRange<size_t> (0, std::size (rates) - 1)], 512);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider in (data, size);
    OstrelautosamplerAudioProcessor p;
    // The processor starts at 8000 Hz with its default layout, which stays in place until a step
    // chooses case 8.
    p.prepareToPlay (8000.0, 512);
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;

    for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step)
    {
        switch (in.ConsumeIntegralInRange (0, 9))
        {
            case 0: case 1: case 2:
            {
                // Zero to three channels and up to 4096 samples, so a block can have no channels,
                // more channels than the layout, or more samples than the 512 passed to
                // prepareToPlay.
                const int channels = in.ConsumeIntegralInRange (0, 3);
                const int n = in.ConsumeIntegralInRange (0, 4096);
                // The same block is fed again up to 16 times, which lets a sound or silence last
                // long enough to start or end a capture.
                const int repeats = in.ConsumeIntegralInRange (1, 16); // long stretches end captures
                block.setSize (channels, n, false, false, true);
                fillBlock (in, block);
                for (int r = 0; r < repeats; ++r)
                    p.processBlock (block, midi);
                break;
            }
            case 3: p.setListening (in.ConsumeBool()); break;
            case 4: p.clearAllCaptures(); break;
            // The arguments cover the full int range, including negative and very large values.
            case 5: p.setMatrixDimensions (in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>()); break;
            case 6: p.setRetriggerMs (in.ConsumeIntegral<int>()); break;
            // The column ranges from -2 to 14 and the row from -2 to 7, which reaches past the 12
            // × 5 grid on both sides.
            case 7: p.startCellPreview (in.ConsumeIntegralInRange (-2, 14), in.ConsumeIntegralInRange (-2, 7)); break;
            case 8: prepare (p, in); break;
            default:
            {
                juce::MemoryBlock state;
                p.getStateInformation (state);
                // A round trip through the saved state, so that the checks which follow run on
                // whatever state setStateInformation restores.
                p.setStateInformation (state.getData(), (int) state.getSize());
                break;
            }
        }
        // The invariants are checked after every step, so the first step that breaks one is the
        // step that aborts.
        checkGridInvariants (p);
    }
    return 0;
}
