#include "TestSupport.h"
#include <juce_audio_utils/juce_audio_utils.h>

TEST (ProcessorShell, IdentityTowardsTheFramework)
{
    Processor p;
    EXPECT_EQ (p.getName(), "Ventora Sampler");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_TRUE (p.producesMidi()); // a note run plays an instrument through the host
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
}

// LV2 hosts list each program as a preset, and ours has no name: under the LV2 wrapper there
// is none, while every other wrapper still sees the one program.
TEST (ProcessorShell, ProgramsPerWrapper)
{
    using W = juce::AudioProcessor::WrapperType;
    const std::pair<W, int> cases[] = {
        { W::wrapperType_Standalone, 1 },
        { W::wrapperType_VST3, 1 },
        { W::wrapperType_LV2, 0 },
    };
    for (const auto& [wrapper, programs] : cases)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (wrapper);
        Processor p;
        juce::AudioProcessor::setTypeOfNextNewPlugin (W::wrapperType_Undefined);
        EXPECT_EQ (p.getNumPrograms(), programs) << juce::AudioProcessor::getWrapperTypeDescription (wrapper);
    }
}

TEST (ProcessorShell, SupportsOnlyMatchingMonoOrStereoLayouts)
{
    using S = juce::AudioChannelSet;
    struct Case { S in, out; bool supported; };
    const Case cases[] = {
        { S::mono(), S::mono(), true },
        { S::stereo(), S::stereo(), true },
        { S::stereo(), S::mono(), false },
        { S::mono(), S::stereo(), false },
        { S::create5point1(), S::create5point1(), false },
        { S::disabled(), S::stereo(), false },
    };
    Processor p;
    for (const auto& c : cases)
    {
        Processor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.supported) << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (ProcessorShell, TheStandaloneAppIsStereoWhateverTheDeviceOpens)
{
    using S = juce::AudioChannelSet;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    Processor p;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    const std::pair<S, bool> cases[] = { { S::stereo(), true }, { S::mono(), false } };
    for (const auto& [set, supported] : cases)
    {
        Processor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), supported) << set.getDescription();
    }

    // The framework's player with one input and one output open, as JACK reports while it
    // connects ports one at a time: the processor stays stereo.
    juce::AudioProcessorPlayer player;
    player.setProcessor (&p);
    struct OneInOneOut final : juce::AudioIODevice
    {
        OneInOneOut() : AudioIODevice ("one", "test") {}
        juce::StringArray getOutputChannelNames() override { return { "out" }; }
        juce::StringArray getInputChannelNames() override { return { "in" }; }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 64 }; }
        int getDefaultBufferSize() override { return 64; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return true; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 64; }
        double getCurrentSampleRate() override { return 48000.0; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return 1; }
        juce::BigInteger getActiveInputChannels() const override { return 1; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }
    } device;
    player.audioDeviceAboutToStart (&device);
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    player.audioDeviceStopped();
    player.setProcessor (nullptr);
}

TEST (ProcessorShell, DerivedLengthsFollowTheSampleRate)
{
    struct Case { double rate; int capacity, preRoll, silenceHold, minimum, retrigger, gap, split; float decay; };
    const Case cases[] = {
        { 44100.0, 220500, 220, 15435, 1323, 3087, 441, 529, 0.99811f },
        { 48000.0, 240000, 240, 16800, 1440, 3360, 480, 576, 0.99826f },
        { 0.0, 220500, 220, 15435, 1323, 3087, 441, 529, 0.99811f }, // 0 Hz falls back to 44.1 kHz
    };
    for (const auto& c : cases)
    {
        auto p = makePrepared (c.rate);
        const auto d = p->getDerivedLengths();
        EXPECT_EQ (d.captureChannels, 2);
        EXPECT_EQ (d.captureCapacity, c.capacity) << c.rate;
        EXPECT_EQ (d.preRollLength, c.preRoll) << c.rate;
        EXPECT_EQ (d.silenceHoldLength, c.silenceHold) << c.rate;
        EXPECT_EQ (d.minimumCaptureLength, c.minimum) << c.rate;
        EXPECT_EQ (p->getRetriggerSamples(), c.retrigger) << c.rate;
        EXPECT_EQ (d.gapLength, c.gap) << c.rate;
        EXPECT_EQ (d.splitWindowLength, c.split) << c.rate;
        EXPECT_NEAR (d.envelopeDecay, c.decay, 0.00001f) << c.rate;
    }
}

TEST (ProcessorShell, LengthsRoundTiesToEven)
{
    EXPECT_EQ (Processor::roundToNearestEven (2.5), 2);
    EXPECT_EQ (Processor::roundToNearestEven (3.5), 4);
    EXPECT_EQ (Processor::roundToNearestEven (176.4), 176);
    // 5 ms at 44.1 Hz is 0.2205 samples: rounds to 0, then at least 1.
    EXPECT_EQ (Processor::samplesForSeconds (0.005, 44.1), 1);
    // 4 ms at 22050 Hz is 88.2; 12 ms at 22050 Hz is 264.6.
    EXPECT_EQ (Processor::samplesForSeconds (0.012, 22050.0), 265);
    auto p = makePrepared (100.0); // 5 ms at 100 Hz = 0.5 samples: ties to even gives 0, so 1
    EXPECT_EQ (p->getDerivedLengths().preRollLength, 1);
    EXPECT_EQ (p->getDerivedLengths().gapLength, 1);
}

TEST (ProcessorShell, RetriggerTimeIsClampedAndConverted)
{
    struct Case { double rate; int ms, expectedMs, expectedSamples; };
    const Case cases[] = {
        { 48000.0, 70, 70, 3360 }, { 48000.0, 5, 20, 960 }, { 48000.0, 900, 500, 24000 },
        { 48000.0, 20, 20, 960 }, { 48000.0, 125, 125, 6000 },
        // ms × rate ÷ 1000 lands exactly on .5: ties go to even. Dividing the milliseconds by
        // 1000 first is inexact and rounds these the other way.
        { 44100.0, 85, 85, 3748 }, { 44100.0, 175, 175, 7718 },
        { 22050.0, 170, 170, 3748 }, { 22050.0, 350, 350, 7718 }, { 11025.0, 340, 340, 3748 },
    };
    for (const auto& c : cases)
    {
        auto p = makePrepared (c.rate);
        p->setRetriggerMs (c.ms);
        EXPECT_EQ (p->getRetriggerMs(), c.expectedMs) << c.rate << " Hz, " << c.ms << " ms";
        EXPECT_EQ (p->getRetriggerSamples(), c.expectedSamples) << c.rate << " Hz, " << c.ms << " ms";
        // prepareToPlay derives it the same way.
        p->prepareToPlay (c.rate, 512);
        EXPECT_EQ (p->getRetriggerSamples(), c.expectedSamples) << c.rate << " Hz, " << c.ms << " ms";
    }
}

TEST (ProcessorShell, PassesInputThroughAndTracksThePeak)
{
    auto p = makePrepared (44100.0);
    Audio in = makeSilence (2, 1024);
    for (int i = 0; i < 1024; ++i)
    {
        in[0][(size_t) i] = 0.5f * std::sin ((float) i * 0.05f);
        in[1][(size_t) i] = -0.25f * std::cos ((float) i * 0.03f);
    }
    in[1][700] = -0.5f;

    const Audio out = feed (*p, in, 256);
    EXPECT_EQ (out, in);
    EXPECT_FLOAT_EQ (p->takeInputPeak(), 0.5f);
    EXPECT_EQ (p->takeInputPeak(), 0.0f);

    // While listening the detector raises the peak too.
    p->setListening (true);
    Audio quiet = makeSilence (2, 64);
    quiet[1][10] = -0.01f;
    feed (*p, quiet, 64);
    EXPECT_FLOAT_EQ (p->takeInputPeak(), 0.01f);
}

TEST (ProcessorShell, ListeningNeverStartsOnAFullGrid)
{
    auto p = makePrepared (44100.0);
    p->setMatrixDimensions (1, 1);
    p->setListening (true);
    feed (*p, clickTrain (2, { 0.5f }));
    EXPECT_TRUE (p->isGridFull());
    EXPECT_FALSE (p->isListening());

    p->setListening (true);
    EXPECT_FALSE (p->isListening());
    feed (*p, clickTrain (2, { 0.7f }));
    EXPECT_EQ (p->getNumCaptures(), 1);
}
