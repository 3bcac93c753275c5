#include "TestSupport.h"

namespace
{
constexpr int blockSizes[] = { 1, 63, 512, 4096 };

std::unique_ptr<Processor> listeningProcessor (double rate = 44100.0, int channels = 2)
{
    auto p = makePrepared (rate, channels);
    p->setListening (true);
    return p;
}

// Feeds `audio` one frame at a time and returns the input index whose frame ended the capture, or -1.
int frameThatEndsTheCapture (Processor& p, const Audio& audio)
{
    juce::AudioBuffer<float> frame ((int) audio.size(), 1);
    juce::MidiBuffer midi;
    bool wasCapturing = false;
    for (size_t i = 0; i < audio[0].size(); ++i)
    {
        for (size_t ch = 0; ch < audio.size(); ++ch)
            frame.setSample ((int) ch, 0, audio[ch][i]);
        p.processBlock (frame, midi);
        if (wasCapturing && ! p.isCapturing())
        {
            p.waitForPendingCaptures();
            return (int) i;
        }
        wasCapturing = p.isCapturing();
    }
    p.waitForPendingCaptures();
    return -1;
}
} // namespace

TEST (Detector, OnsetLevelDecidesWhetherACaptureStarts)
{
    struct Case { float level; int length; int expectedCaptures; };
    const Case cases[] = {
        { 0.0f, 30000, 0 },
        { 0.019f, 30000, 0 },     // never captured, however long
        { -0.019f, 30000, 0 },
        { 0.02f, 1, 1 },          // a single frame at exactly the onset level
        { -0.02f, 1, 1 },
    };
    for (const auto& c : cases)
    {
        auto p = listeningProcessor();
        Audio audio = makeSilence (2, 40000);
        fillLevel (audio, 1000, c.length, c.level);
        feed (*p, audio);
        EXPECT_EQ (p->getNumCaptures(), c.expectedCaptures) << c.level;
    }
}

TEST (Detector, EndsAfterTheSilenceHold)
{
    // Positions count from the first pre-roll sample (220 at 44.1 kHz). Quiet frames count only
    // from position 1323 (30 ms) on, and 15435 of them (350 ms) end the capture.
    struct Case { int soundLength; int expectedEndFrame; };
    const Case cases[] = {
        { 221, 1000 + (1323 + 15435) - 220 - 1 },   // 10 ms with pre-roll: ends at 380 ms recorded
        { 4410, 1000 + 4410 + 15435 - 1 },           // 100 ms of sound: ends 350 ms into the silence
    };
    for (const auto& c : cases)
    {
        auto p = listeningProcessor();
        Audio audio = makeSilence (2, 30000);
        fillLevel (audio, 1000, c.soundLength, 0.5f);
        EXPECT_EQ (frameThatEndsTheCapture (*p, audio), c.expectedEndFrame) << c.soundLength;
        EXPECT_EQ (p->getNumCaptures(), 1);
    }
}

TEST (Detector, PreRollHoldsTheInputBeforeTheOnset)
{
    for (int blockSize : blockSizes)
    {
        auto p = listeningProcessor();
        Audio audio = makeSilence (2, 30000);
        for (int i = 0; i < 1000; ++i)
        {
            audio[0][(size_t) i] = 0.00001f * (float) i;
            audio[1][(size_t) i] = -0.000005f * (float) i;
        }
        fillLevel (audio, 1000, 1, 1.0f);
        feed (*p, audio, blockSize);
        const auto captures = storedCaptures (*p);
        ASSERT_EQ (captures.size(), 1u);
        // 4 ms of lead-in: the 176 frames before the onset, in order.
        for (int j = 0; j < 176; ++j)
        {
            ASSERT_EQ (captures[0].audio.getSample (0, j), audio[0][(size_t) (1000 - 176 + j)]) << j;
            ASSERT_EQ (captures[0].audio.getSample (1, j), audio[1][(size_t) (1000 - 176 + j)]) << j;
        }
        EXPECT_EQ (captures[0].audio.getSample (0, 176), 1.0f);
    }
}

TEST (Detector, FullBufferEndsTheCaptureAndTheNextFrameStartsAnother)
{
    // A 6 s square wave at 0.5: 5 s fill the buffer, then the rest is a capture of its own.
    // The second capture's pre-roll is still the input from before the first onset.
    auto p = listeningProcessor();
    Audio audio = makeSilence (2, 1000 + 264600 + 20000);
    for (int i = 0; i < 1000; ++i)
        fillLevel (audio, i, 1, 0.000005f * (float) i);
    fillSquare (audio, 1000, 264600, 0.5f, 44);
    feed (*p, audio, 4096);

    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 2u);
    EXPECT_EQ (captures[0].audio.getNumSamples(), 220500 - 44);
    // Second capture: the 220 stale pre-roll frames, then the remaining 44320 frames of the wave.
    EXPECT_EQ (captures[1].audio.getNumSamples(), 176 + (264600 - 220280) + 3528);
    for (int j = 0; j < 176; ++j)
        ASSERT_EQ (captures[1].audio.getSample (0, j), audio[0][(size_t) (1000 - 176 + j)]) << j;
    EXPECT_EQ (std::abs (captures[1].audio.getSample (0, 176)), 0.5f);
}

TEST (Detector, RetriggerOnlyAfterTheRetriggerTime)
{
    // Two 20 ms bursts with silence between: 50 ms apart they stay one capture, 100 ms apart
    // the gap test splits them at the frame of the second burst.
    struct Case { int secondBurstOffset; size_t expectedCaptures; };
    const Case cases[] = { { 2205, 1 }, { 4410, 2 } };
    for (const auto& c : cases)
        for (int blockSize : blockSizes)
        {
            auto p = listeningProcessor();
            Audio audio = makeSilence (2, 40000);
            fillLevel (audio, 1000, 882, 0.5f);
            fillLevel (audio, 1000 + c.secondBurstOffset, 882, 0.3f);
            audio[0][(size_t) (1000 + c.secondBurstOffset)] = 0.31f;
            feed (*p, audio, blockSize);
            const auto captures = storedCaptures (*p);
            ASSERT_EQ (captures.size(), c.expectedCaptures) << c.secondBurstOffset << " block " << blockSize;
            if (c.expectedCaptures == 2)
            {
                // First: lead-in 176, burst 882, tail 3528 (the split at position 220 + 4410 is later).
                EXPECT_EQ (captures[0].audio.getNumSamples(), 176 + 882 + 3528);
                // Second: starts exactly at the second burst, no pre-roll.
                EXPECT_EQ (captures[1].audio.getSample (0, 0), 0.31f);
                EXPECT_EQ (captures[1].audio.getSample (1, 0), 0.3f);
                EXPECT_EQ (captures[1].audio.getNumSamples(), 882 + 3528);
            }
        }
}

TEST (Detector, RiseRetriggerSplitsAtTheQuietestPointBeforeTheNewHit)
{
    // A plateau of 0.1 with a 40-frame notch, 100 frames before a jump to 0.5.
    // Positions are input index - 780 (onset at 1000, 220 frames of pre-roll).
    // The notch covers positions 6835..6874; the first split candidate whose +/-15 neighbourhood
    // lies inside it is 6850.
    for (int blockSize : blockSizes)
    {
        auto p = listeningProcessor();
        Audio audio = makeSilence (2, 40000);
        fillLevel (audio, 1000, 6615, 0.1f);
        fillLevel (audio, 7615 + 40, 100, 0.1f);
        fillLevel (audio, 7755, 2000, 0.5f);
        feed (*p, audio, blockSize);

        const auto captures = storedCaptures (*p);
        ASSERT_EQ (captures.size(), 2u) << blockSize;
        // First capture: from 4 ms before the onset up to the split; the tail never passes the cut.
        EXPECT_EQ (captures[0].audio.getNumSamples(), 6850 - 44);
        // Second capture: 25 carried notch frames, 100 carried frames at 0.1, then the new hit.
        const auto& second = captures[1].audio;
        for (int j = 0; j < 25; ++j)
            ASSERT_EQ (second.getSample (0, j), 0.0f) << j;
        EXPECT_EQ (second.getSample (0, 25), 0.1f);
        EXPECT_EQ (second.getSample (1, 124), 0.1f);
        EXPECT_EQ (second.getSample (0, 125), 0.5f);
        EXPECT_EQ (second.getNumSamples(), 125 + 2000 + 3528);
    }
}

TEST (Detector, NoRiseRetriggerWithoutEnoughRise)
{
    // A jump from a 0.1 plateau to 0.13 fails the 1.35 ratio; to 0.2 it passes.
    struct Case { float jump; size_t expected; };
    for (const auto& c : { Case { 0.13f, 1 }, Case { 0.2f, 2 } })
    {
        auto p = listeningProcessor();
        Audio audio = makeSilence (2, 40000);
        fillLevel (audio, 1000, 6615, 0.1f);
        fillLevel (audio, 7615, 2000, c.jump);
        feed (*p, audio);
        EXPECT_EQ (p->getNumCaptures(), (int) c.expected) << c.jump;
    }
}

TEST (Detector, LastCellFilledByARetriggerStopsListening)
{
    auto p = listeningProcessor();
    p->setMatrixDimensions (1, 1);
    Audio audio = makeSilence (2, 40000);
    fillLevel (audio, 1000, 882, 0.5f);
    fillLevel (audio, 1000 + 4410, 882, 0.3f);
    feed (*p, audio);
    EXPECT_EQ (p->getNumCaptures(), 1);
    EXPECT_TRUE (p->isGridFull());
    EXPECT_FALSE (p->isListening());
    EXPECT_FALSE (p->isCapturing());
}

TEST (Detector, StoppingOrClearingDuringACaptureStoresNothing)
{
    for (int action = 0; action < 2; ++action)
    {
        auto p = listeningProcessor();
        Audio hit = makeSilence (2, 3000);
        fillLevel (hit, 1000, 2000, 0.5f);
        feed (*p, hit);
        ASSERT_TRUE (p->isCapturing());

        if (action == 0)
            p->setListening (false);
        else
            p->clearAllCaptures();

        feed (*p, makeSilence (2, 30000));
        EXPECT_EQ (p->getNumCaptures(), 0) << action;
        EXPECT_FALSE (p->isCapturing());
    }
}

TEST (Detector, AResetAskedForBetweenBlocksTakesEffectBeforeTheNextBlock)
{
    // Stop and restart with no block in between: the capture in progress is still abandoned,
    // so the rest of the hit opens a fresh capture with a zeroed pre-roll.
    auto p = listeningProcessor();
    Audio audio = makeSilence (2, 30000);
    fillLevel (audio, 1000, 2000, 0.5f);
    Audio first = makeSilence (2, 1500), rest = makeSilence (2, 28500);
    for (int ch = 0; ch < 2; ++ch)
    {
        std::copy (audio[(size_t) ch].begin(), audio[(size_t) ch].begin() + 1500, first[(size_t) ch].begin());
        std::copy (audio[(size_t) ch].begin() + 1500, audio[(size_t) ch].end(), rest[(size_t) ch].begin());
    }
    feed (*p, first);
    p->setListening (false);
    p->setListening (true);
    feed (*p, rest);

    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 1u);
    EXPECT_EQ (captures[0].audio.getNumSamples(), 176 + 1500 + 3528);
}

TEST (Detector, ReleaseAndPrepareAbandonACapture)
{
    auto p = listeningProcessor();
    Audio hit = makeSilence (2, 3000);
    fillLevel (hit, 1000, 2000, 0.5f);
    feed (*p, hit);
    p->releaseResources();
    EXPECT_FALSE (p->isCapturing());
    p->prepareToPlay (48000.0, 256);
    feed (*p, makeSilence (2, 30000));
    EXPECT_EQ (p->getNumCaptures(), 0);
    EXPECT_EQ (p->getRetriggerSamples(), 3360);
}

TEST (Detector, TriggersAreIgnoredWhileTheGridIsFull)
{
    auto p = listeningProcessor();
    p->setMatrixDimensions (1, 1);
    // One block: after the grid fills, the rest of the block still runs the detector.
    feed (*p, clickTrain (2, { 0.5f, 0.9f }), 2 * clickSpacing);
    EXPECT_EQ (p->getNumCaptures(), 1);
    EXPECT_FALSE (p->isCapturing());
}
