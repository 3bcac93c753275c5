/*
 * Helpers that build a processor the way a host wrapper would and feed it synthetic stereo audio.
 * Each block is passed to processBlock and then waitForPendingCaptures before the next one, so
 * callers see settled capture state. There are also helpers for finding cell positions on the
 * editor's matrix.
 */
#include "EditorSupport.h"

std::unique_ptr<Processor> makeEditorProcessor (bool standalone)
{
    // The way the framework's wrappers create their processor.
    juce::AudioProcessor::setTypeOfNextNewPlugin (standalone ? juce::AudioProcessor::wrapperType_Standalone
                                                             : juce::AudioProcessor::wrapperType_VST3);
    auto p = std::make_unique<Processor>();
    // Resets the wrapper type so that processors created later do not inherit it.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    Processor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    p->setBusesLayout (layout);
    // Every helper's block sizes assume this 512-sample preparation at 44100 Hz.
    p->prepareToPlay (44100.0, 512);
    return p;
}

namespace
{
void playBuffer (Processor& p, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    p.waitForPendingCaptures();
}
} // namespace

void playClick (Processor& p, float amplitude)
{
    // Forty blocks of 512 samples; the single-sample click lands at sample 1024, the first sample
    // of the third block, followed by 19455 samples of silence.
    constexpr int length = 20480, blockSize = 512, clickAt = 1024;
    for (int start = 0; start < length; start += blockSize)
    {
        juce::AudioBuffer<float> block (2, blockSize);
        block.clear();
        if (start == clickAt)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample (ch, 0, amplitude);
        playBuffer (p, block);
    }
}

void captureClicks (Processor& p, const std::vector<float>& amplitudes)
{
    p.setListening (true);
    for (float amplitude : amplitudes)
        playClick (p, amplitude);
    p.setListening (false);
    // Reads the input peak and discards it.
    p.takeInputPeak();
}

float playBlock (Processor& p, float level, int numSamples)
{
    juce::AudioBuffer<float> block (2, numSamples);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, numSamples);
    playBuffer (p, block);
    // The magnitude is measured after processing, so it reflects what the processor left in the
    // buffer.
    return block.getMagnitude (0, numSamples);
}

namespace
{
juce::Rectangle<float> cellRect (const Editor& e, int column, int row)
{
    const auto m = EditorTestAccess::layout (e).matrix.toFloat();
    // The matrix is divided into 12 columns and 5 rows, with 11 and 4 gaps between them; a
    // 532-wide matrix gets a gap of 4, and a 100-wide one gets the minimum of 1.
    const float gap = std::max (1.0f, m.getWidth() * 4.0f / 532.0f);
    const float w = (m.getWidth() - 11.0f * gap) / 12.0f, h = (m.getHeight() - 4.0f * gap) / 5.0f;
    return { m.getX() + (float) column * (w + gap), m.getY() + (float) row * (h + gap), w, h };
}
} // namespace

juce::Point<float> cellCentre (const Editor& e, int column, int row) { return cellRect (e, column, row).getCentre(); }
juce::Point<float> cellCorner (const Editor& e, int column, int row) { return cellRect (e, column, row).getTopLeft() + juce::Point<float> (4.0f, 4.0f); }
