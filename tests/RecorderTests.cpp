#include "TestSupport.h"

#include <cmath>

namespace
{
std::unique_ptr<Processor> listeningProcessor (int channels = 2)
{
    auto p = makePrepared (44100.0, channels);
    p->setListening (true);
    return p;
}
} // namespace

TEST (Recorder, FullScaleClickBecomesLeadInClickAndTail)
{
    auto p = listeningProcessor();
    feed (*p, clickTrain (2, { 1.0f }));
    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 1u);
    const auto& s = captures[0];
    EXPECT_EQ (s.audio.getNumChannels(), 2);
    EXPECT_EQ (s.audio.getNumSamples(), 176 + 1 + 3528);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < s.audio.getNumSamples(); ++i)
            ASSERT_EQ (s.audio.getSample (ch, i), i == 176 ? 1.0f : 0.0f) << ch << "," << i;
    EXPECT_EQ (s.peak, 1.0f);
    EXPECT_FLOAT_EQ (s.rms, (float) std::sqrt (2.0 / (2.0 * 3705.0)));
    EXPECT_EQ (s.sampleRate, 44100.0);
    EXPECT_EQ (s.sequence, 0);
}

TEST (Recorder, RecordingsNoLongerThanThirtyMillisecondsAreDropped)
{
    // A 20 ms retrigger time lets a gap retrigger cut the first recording at an exact length.
    struct Case { int recordedLength; int expectedCaptures; };
    for (const auto& c : { Case { 1323, 1 }, Case { 1324, 2 } })
    {
        auto p = listeningProcessor();
        p->setRetriggerMs (20);
        Audio audio = makeSilence (2, 30000);
        fillLevel (audio, 1000, 1, 0.5f);                           // position 220
        fillLevel (audio, 1000 + c.recordedLength - 220, 10, 0.4f); // position = recorded length
        feed (*p, audio);
        EXPECT_EQ (p->getNumCaptures(), c.expectedCaptures) << c.recordedLength;
    }
}

TEST (Recorder, FadesTheLastTwoMillisecondsLinearly)
{
    // A 0.01 tail (below the gap level, above the end threshold) cut by a gap retrigger:
    // the whole recording is kept and its last 88 samples fade to 0.
    auto p = listeningProcessor (1);
    Audio audio = makeSilence (1, 40000);
    fillLevel (audio, 1000, 100, 0.5f);
    fillLevel (audio, 1100, 3900, 0.01f);
    fillLevel (audio, 5000, 100, 0.5f);
    feed (*p, audio);

    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 2u);
    const auto& a = captures[0].audio;
    const int m = 4000 + 176;
    ASSERT_EQ (a.getNumSamples(), m);
    EXPECT_EQ (a.getSample (0, m - 89), 0.01f);
    for (int i = m - 88; i < m; ++i)
        ASSERT_EQ (a.getSample (0, i), 0.01f * ((float) (m - 1 - i) / 87.0f)) << i;
    EXPECT_EQ (a.getSample (0, m - 88), 0.01f);
    EXPECT_EQ (a.getSample (0, m - 1), 0.0f);
}

TEST (Recorder, PeakAndRmsAreMeasuredOnTheStoredAudio)
{
    auto p = listeningProcessor();
    Audio audio = makeSilence (2, 30000);
    for (int i = 0; i < 2000; ++i)
    {
        audio[0][(size_t) (1000 + i)] = 0.6f * std::sin ((float) i * 0.07f) * std::exp (-(float) i / 500.0f);
        audio[1][(size_t) (1000 + i)] = -0.3f * std::sin ((float) i * 0.11f) * std::exp (-(float) i / 700.0f);
    }
    feed (*p, audio);
    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 1u);
    const auto& s = captures[0];

    float peak = 0.0f;
    double sum = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < s.audio.getNumSamples(); ++i)
        {
            const float x = s.audio.getSample (ch, i);
            peak = std::max (peak, std::abs (x));
            sum += (double) x * (double) x;
        }
    EXPECT_EQ (s.peak, peak);
    EXPECT_EQ (s.rms, (float) std::sqrt (sum / (2.0 * s.audio.getNumSamples())));
}

TEST (Recorder, OnsetNearTheStartKeepsTheWholeRecording)
{
    // A rise retrigger carries the quiet run before the new hit; the second capture starts at 0
    // because its onset is less than 4 ms into the recording.
    auto p = listeningProcessor();
    Audio audio = makeSilence (2, 40000);
    fillLevel (audio, 1000, 6615, 0.1f);
    fillLevel (audio, 7615, 2000, 0.5f);
    feed (*p, audio);
    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 2u);
    // Equal levels over the split window: the earliest candidate (529 frames back) wins.
    EXPECT_EQ (captures[1].audio.getSample (0, 0), 0.1f);
    EXPECT_EQ (captures[1].audio.getSample (0, 529), 0.5f);
}

TEST (Recorder, MonoInputGivesMonoCaptures)
{
    auto p = listeningProcessor (1);
    feed (*p, clickTrain (1, { 0.5f }));
    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 1u);
    EXPECT_EQ (captures[0].audio.getNumChannels(), 1);
    EXPECT_FLOAT_EQ (captures[0].rms, (float) std::sqrt (0.25 / 3705.0));
}

TEST (Recorder, CapturesKeepTheirOwnSampleRate)
{
    auto p = listeningProcessor();
    feed (*p, clickTrain (2, { 0.5f }));
    p->prepareToPlay (48000.0, 512);
    feed (*p, clickTrain (2, { 0.6f }));
    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 2u);
    EXPECT_EQ (captures[0].sampleRate, 44100.0);
    EXPECT_EQ (captures[1].sampleRate, 48000.0);
    EXPECT_EQ (captures[1].audio.getNumSamples(), 192 + 1 + 3840); // 4 ms + click + 80 ms at 48 kHz
}
