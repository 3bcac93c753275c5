#include "TestSupport.h"

#include <cmath>

namespace
{
// A processor holding one capture of a shaped hit in cell (0, 0).
std::unique_ptr<Processor> processorWithOneCapture (int channels)
{
    auto p = makePrepared (44100.0, channels);
    p->setListening (true);
    Audio audio = makeSilence (channels, 30000);
    for (int i = 0; i < 300; ++i)
        for (int ch = 0; ch < channels; ++ch)
            audio[(size_t) ch][(size_t) (1000 + i)] = (ch == 0 ? 0.5f : -0.25f) * (float) (300 - i) / 300.0f;
    feed (*p, audio);
    p->setListening (false);
    EXPECT_EQ (p->getNumCaptures(), 1);
    return p;
}

Audio expectedPreview (const juce::AudioBuffer<float>& capture, int outChannels, int length, int offset = 0)
{
    Audio out = makeSilence (outChannels, length);
    for (int ch = 0; ch < outChannels; ++ch)
        for (int i = 0; i + offset < length && i < capture.getNumSamples(); ++i)
            out[(size_t) ch][(size_t) (i + offset)] = 0.85f * capture.getSample (std::min (ch, capture.getNumChannels() - 1), i);
    return out;
}
} // namespace

TEST (Preview, PlaysTheCellOnceAtGainAcrossBlocks)
{
    for (int blockSize : { 1, 100, 512, 3705 + 176, 8192 })
    {
        auto p = processorWithOneCapture (2);
        const auto capture = captureInCell (*p, 0, 0);
        ASSERT_TRUE (p->startCellPreview (0, 0));
        const Audio out = feed (*p, makeSilence (2, 12000), blockSize);
        EXPECT_EQ (out, expectedPreview (capture.audio, 2, 12000)) << blockSize;
    }
}

TEST (Preview, IsAddedOnTopOfTheMonitoredInput)
{
    auto p = processorWithOneCapture (2);
    const auto capture = captureInCell (*p, 0, 0);
    Audio in = makeSilence (2, 6000);
    fillLevel (in, 0, 6000, 0.125f);
    p->startCellPreview (0, 0);
    const Audio out = feed (*p, in, 256);
    const Audio preview = expectedPreview (capture.audio, 2, 6000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 6000; ++i)
            ASSERT_EQ (out[(size_t) ch][(size_t) i], 0.125f + preview[(size_t) ch][(size_t) i]) << ch << "," << i;
}

TEST (Preview, MapsChannelsBetweenMonoAndStereo)
{
    // Captured mono, played on stereo: both sides carry the one channel.
    auto mono = processorWithOneCapture (1);
    const auto monoCapture = captureInCell (*mono, 0, 0);
    prepareWithChannels (*mono, 44100.0, 2);
    ASSERT_TRUE (mono->startCellPreview (0, 0));
    EXPECT_EQ (feed (*mono, makeSilence (2, 5000)), expectedPreview (monoCapture.audio, 2, 5000));

    // Captured stereo, played on mono: only the first channel.
    auto stereo = processorWithOneCapture (2);
    const auto stereoCapture = captureInCell (*stereo, 0, 0);
    prepareWithChannels (*stereo, 44100.0, 1);
    ASSERT_TRUE (stereo->startCellPreview (0, 0));
    EXPECT_EQ (feed (*stereo, makeSilence (1, 5000)), expectedPreview (stereoCapture.audio, 1, 5000));
}

TEST (Preview, KeepsTheCapturesPitchAndLengthOnADeviceAtAnotherRate)
{
    // A 441 Hz tone captured at 44.1 kHz (100 samples a period), auditioned at 48 kHz.
    auto p = makePrepared (44100.0, 1);
    p->setListening (true);
    Audio audio = makeSilence (1, 60000);
    for (int i = 0; i < 22050; ++i)
        audio[0][(size_t) (1000 + i)] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * i / 100.0);
    feed (*p, audio);
    ASSERT_EQ (p->getNumCaptures(), 1);
    const auto capture = captureInCell (*p, 0, 0);
    const double capturedSeconds = capture.audio.getNumSamples() / 44100.0;

    p->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (p->startCellPreview (0, 0));
    const auto preview = p->getPreviewState();
    EXPECT_NEAR (preview.numSamples / 48000.0, capturedSeconds, 0.5 / 44100.0);
    const Audio out = feed (*p, makeSilence (1, 60000));
    EXPECT_EQ (p->getPreviewState().position, -1); // played to its end

    // The tone ends where it ends in the capture, in seconds.
    auto lastSound = [] (const float* x, int n) { int last = 0; for (int i = 0; i < n; ++i) if (std::abs (x[i]) > 0.01f) last = i; return last; };
    const double toneEnd = lastSound (capture.audio.getReadPointer (0), capture.audio.getNumSamples()) / 44100.0;
    EXPECT_NEAR (lastSound (out[0].data(), 60000) / 48000.0, toneEnd, 0.0002);

    // Pitch: rising zero crossings over the steady middle, 48000 / 441 samples apart.
    std::vector<double> crossings;
    for (int i = 2000; i < 20000; ++i)
    {
        const float a = out[0][(size_t) i], b = out[0][(size_t) (i + 1)];
        if (a < 0.0f && b >= 0.0f)
            crossings.push_back (i + a / (a - b));
    }
    ASSERT_GT (crossings.size(), 100u);
    const double period = (crossings.back() - crossings.front()) / (double) (crossings.size() - 1);
    EXPECT_NEAR (period, 48000.0 / 441.0, 0.01);

    // The stored capture itself keeps its own rate and samples.
    Processor::CaptureInfo info;
    ASSERT_TRUE (p->getCaptureInfo (p->getMatrixSnapshot()[0], info));
    EXPECT_EQ (info.sampleRate, 44100.0);
    EXPECT_EQ (info.numSamples, capture.audio.getNumSamples());
}

TEST (Preview, ANewRequestRestartsFromTheFirstSample)
{
    auto p = processorWithOneCapture (2);
    const auto capture = captureInCell (*p, 0, 0);
    p->startCellPreview (0, 0);
    feed (*p, makeSilence (2, 300), 100);
    p->startCellPreview (0, 0);
    EXPECT_EQ (feed (*p, makeSilence (2, 5000)), expectedPreview (capture.audio, 2, 5000));
}

TEST (Preview, RequestsForEmptyOrInvalidCellsChangeNothing)
{
    auto p = processorWithOneCapture (2);
    const auto capture = captureInCell (*p, 0, 0);
    p->startCellPreview (0, 0);
    feed (*p, makeSilence (2, 200), 200);

    for (auto [c, r] : { std::pair { 1, 0 }, { 0, 1 }, { 12, 0 }, { 0, 5 }, { -1, 0 }, { 0, -1 }, { 100, 100 } })
        EXPECT_FALSE (p->startCellPreview (c, r)) << c << "," << r;

    // The running preview goes on from where it was.
    const Audio out = feed (*p, makeSilence (2, 5000));
    Audio expected = makeSilence (2, 5000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 200; i < capture.audio.getNumSamples(); ++i)
            expected[(size_t) ch][(size_t) (i - 200)] = 0.85f * capture.audio.getSample (ch, i);
    EXPECT_EQ (out, expected);
}

TEST (Preview, ClearingSilencesItWithinOneBlock)
{
    auto p = processorWithOneCapture (2);
    p->startCellPreview (0, 0);
    feed (*p, makeSilence (2, 100), 100);
    p->clearAllCaptures();
    EXPECT_EQ (feed (*p, makeSilence (2, 512)), makeSilence (2, 512));
}

TEST (Preview, WithoutAPreviewTheOutputIsTheInput)
{
    auto p = processorWithOneCapture (2);
    Audio in = makeSilence (2, 3000);
    for (int i = 0; i < 3000; ++i)
        in[(size_t) (i % 2)][(size_t) i] = 0.001f * (float) (i % 17);
    EXPECT_EQ (feed (*p, in, 333), in);
}
