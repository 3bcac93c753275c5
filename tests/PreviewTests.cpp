#include "TestSupport.h"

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

TEST (Preview, PlaysAtTheDeviceRateWithoutConversion)
{
    auto p = processorWithOneCapture (2);
    const auto capture = captureInCell (*p, 0, 0);
    p->prepareToPlay (48000.0, 512);
    p->startCellPreview (0, 0);
    EXPECT_EQ (feed (*p, makeSilence (2, 5000)), expectedPreview (capture.audio, 2, 5000));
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
