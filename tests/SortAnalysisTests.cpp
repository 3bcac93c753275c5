// Pitch, timbre and grouping of captures on synthetic sounds whose answer is known.
#include "sort/CaptureAnalysis.h"
#include "sort/SoundGroups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace
{
// The rate of every synthetic sound and of most analyses here.
constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;

double keyHz (double key)
{
    return 440.0 * std::pow (2.0, (key - 69.0) / 12.0);
}

// A struck tone: partials 1..8 at `partialLevels` (1/n when empty), a 5 ms attack, falling
// `decayDbPerSecond`; the right channel slightly out of phase, as a stereo pair may be.
juce::AudioBuffer<float> tone (double key, double seconds, std::vector<float> partialLevels = {}, double decayDbPerSecond = 12.0)
{
    // The default is eight partials at 1, 1/2 … 1/8; a given list sets both the count and the
    // levels.
    if (partialLevels.empty())
        for (int n = 1; n <= 8; ++n)
            partialLevels.push_back (1.0f / (float) n);
    const int length = (int) (seconds * rate);
    juce::AudioBuffer<float> audio (2, length);
    const double hz = keyHz (key);
    for (int i = 0; i < length; ++i)
    {
        const double t = i / rate;
        // A linear rise to full level over 5 ms, times a fall of decayDbPerSecond; at the default
        // 12 dB/s the level after 1 s is 10^-0.6, about 0.25.
        const double envelope = std::min (1.0, t / 0.005) * std::pow (10.0, -decayDbPerSecond * t / 20.0);
        for (int ch = 0; ch < 2; ++ch)
        {
            double x = 0.0;
            for (size_t n = 0; n < partialLevels.size(); ++n)
                x += partialLevels[n] * std::sin (2.0 * pi * hz * (double) (n + 1) * t + 0.3 * (double) ch * (double) n);
            // With the default partials the sum is at most about 2.72, so the 0.3 factor keeps the
            // peak near 0.82, below full scale.
            audio.setSample (ch, i, (float) (0.3 * envelope * x));
        }
    }
    return audio;
}

// White noise at 0.5 amplitude falling decayDbPerSecond, steady when it is 0; the seed makes each
// burst repeatable.
juce::AudioBuffer<float> noiseBurst (double seconds, double decayDbPerSecond, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    juce::AudioBuffer<float> audio (2, (int) (seconds * rate));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            audio.setSample (ch, i, 0.5f * (float) std::pow (10.0, -decayDbPerSecond * i / rate / 20.0) * noise (random));
    return audio;
}

// Euclidean distance between two feature vectors of the same size.
float distance (const ventora::TimbreFeatures& a, const ventora::TimbreFeatures& b)
{
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt (sum);
}

// Takes the buffer by value and returns it scaled; -30 dB is a gain of about 0.032.
juce::AudioBuffer<float> scaled (juce::AudioBuffer<float> audio, float decibels)
{
    audio.applyGain (juce::Decibels::decibelsToGain (decibels));
    return audio;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Pitch

struct PitchCase
{
    const char* what;
    double key; // with its detuning
    double seconds;
    // Partial levels for tone; empty means the default 1/n series.
    std::vector<float> partials;
};

// Each tone must come out pitched, on its nearest key, with its detuning as cents within 2 and a
// confidence over 0.8; the missing-fundamental case still expects the key of the partial that is
// absent.
TEST (SortPitch, HarmonicTonesComeOutOnTheirKeyAndCents)
{
    const PitchCase cases[] = {
        { "low bass string", 28.0 + 0.12, 1.5, {} },
        { "bass, flat", 40.0 - 0.31, 0.8, {} },
        { "middle C", 60.0, 0.5, {} },
        { "sharp A4", 69.0 + 0.25, 1.0, {} },
        { "almost a semitone flat", 76.0 - 0.45, 0.4, {} },
        { "high, short", 96.0 + 0.08, 0.25, { 1.0f, 0.3f } },
        { "pure sine", 55.0 - 0.2, 0.6, { 1.0f } },
        { "weak fundamental", 45.0 + 0.1, 1.0, { 0.05f, 1.0f, 0.8f, 0.6f, 0.4f } },
        { "missing fundamental", 50.0 - 0.15, 1.0, { 0.0f, 1.0f, 0.7f, 0.5f, 0.3f, 0.2f } },
        { "odd partials only", 52.0, 1.0, { 1.0f, 0.0f, 0.33f, 0.0f, 0.2f, 0.0f, 0.14f } },
    };
    for (const auto& c : cases)
    {
        const auto pitch = ventora::estimatePitch (tone (c.key, c.seconds, c.partials), rate);
        // The nearest key: 40 − 0.31 = 39.69 expects key 40 and −31 cents, 76 − 0.45 expects key
        // 76 and −45 cents.
        const int key = (int) std::lround (c.key);
        EXPECT_TRUE (pitch.pitched) << c.what;
        EXPECT_EQ (pitch.key, key) << c.what;
        EXPECT_NEAR (pitch.cents, (c.key - key) * 100.0, 2.0) << c.what;
        EXPECT_GT (pitch.confidence, 0.8f) << c.what;
    }
}

TEST (SortPitch, The44100RateAndAMonoCaptureWorkToo)
{
    const auto stereo = tone (57.0 + 0.2, 0.7);
    // Only the left channel goes into the mono capture.
    juce::AudioBuffer<float> mono (1, stereo.getNumSamples());
    mono.copyFrom (0, 0, stereo, 0, 0, stereo.getNumSamples());
    // the same samples heard at 44.1 kHz sound 147 cents lower
    const double lower = 57.2 + 12.0 * std::log2 (44100.0 / rate);
    const auto pitch = ventora::estimatePitch (mono, 44100.0);
    ASSERT_TRUE (pitch.pitched);
    // 57.2 − 1.47 is about 55.73, so key 56 is expected with about −27 cents.
    EXPECT_EQ (pitch.key, (int) std::lround (lower));
    EXPECT_NEAR (pitch.cents, (lower - std::lround (lower)) * 100.0, 2.0);
}

// Each case must be unpitched with key −1, including a buffer of no samples and one of no
// channels.
TEST (SortPitch, NoiseSilenceAndTooShortHaveNoPitch)
{
    const struct
    {
        const char* what;
        juce::AudioBuffer<float> audio;
    } cases[] = {
        { "white noise burst", noiseBurst (0.5, 20.0, 1) },
        { "long steady noise", noiseBurst (2.0, 0.0, 2) },
        { "short noise hit", noiseBurst (0.12, 60.0, 3) },
        { "silence", juce::AudioBuffer<float> (2, 48000) },
        { "a 20 ms tone", tone (60.0, 0.02) },
        { "empty", juce::AudioBuffer<float> (2, 0) },
        { "no channels", juce::AudioBuffer<float> (0, 4800) },
    };
    for (const auto& c : cases)
    {
        // A fresh copy per case; the silence case is cleared here because a new AudioBuffer's
        // samples are not zeroed.
        juce::AudioBuffer<float> audio (c.audio.getNumChannels(), c.audio.getNumSamples());
        audio.makeCopyOf (c.audio);
        if (juce::String (c.what) == "silence")
            audio.clear();
        const auto pitch = ventora::estimatePitch (audio, rate);
        EXPECT_FALSE (pitch.pitched) << c.what;
        EXPECT_EQ (pitch.key, -1) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Timbre

TEST (SortTimbre, LevelDoesNotMoveASoundButItsShapeDoes)
{
    // A 30 dB/s pluck against the same pluck 30 dB down, a noise burst of the same length and
    // decay, and a slower bell-like tone of partials 1 and 3.
    const auto pluck = tone (48.0, 0.8, {}, 30.0);
    const auto loud = ventora::describeTimbre (pluck, rate);
    const auto soft = ventora::describeTimbre (scaled (pluck, -30.0f), rate);
    const auto hiss = ventora::describeTimbre (noiseBurst (0.8, 30.0, 4), rate);
    const auto bell = ventora::describeTimbre (tone (84.0, 0.8, { 1.0f, 0.0f, 0.6f }, 8.0), rate);
    const float same = distance (loud, soft);
    EXPECT_LT (same, 0.5f);
    // The other sounds must lie over 20 times as far as the level change moved the pluck; the 0.1
    // floor keeps the bar at 2 or more when `same` is near zero.
    EXPECT_GT (distance (loud, hiss), 20.0f * std::max (same, 0.1f));
    EXPECT_GT (distance (loud, bell), 20.0f * std::max (same, 0.1f));
    for (const float v : loud)
        EXPECT_TRUE (std::isfinite (v));
}

TEST (SortTimbre, SilenceAndEmptyCapturesGiveFiniteFeatures)
{
    for (const auto& audio : { juce::AudioBuffer<float> (2, 4800), juce::AudioBuffer<float> (1, 0), juce::AudioBuffer<float> (1, 10) })
    {
        juce::AudioBuffer<float> copy;
        copy.makeCopyOf (audio);
        // Each buffer is cleared after copying, since new buffers are not zeroed, so all three are
        // true silence: 100 ms of stereo, no samples, and 10 samples.
        copy.clear();
        for (const float v : ventora::describeTimbre (copy, rate))
            EXPECT_TRUE (std::isfinite (v));
    }
}

// Several workers analyse at once, each switching between rates (and so window sizes): the aubio
// objects a thread keeps must be remade for each, made and freed safely (run under TSan in CI).
TEST (SortTimbre, AnalysesRunOnSeveralThreadsAtOnce)
{
    // The expected results come from one thread at three rates before any worker starts.
    const auto audio = tone (62.0, 0.5);
    const double rates[] = { rate, 44100.0, 96000.0 };
    std::vector<ventora::PitchEstimate> expectedPitch;
    std::vector<ventora::TimbreFeatures> expectedTimbre;
    for (const double r : rates)
    {
        expectedPitch.push_back (ventora::estimatePitch (audio, r));
        expectedTimbre.push_back (ventora::describeTimbre (audio, r));
    }
    // Different rates must give different timbres, so a worker using state made for another rate
    // would show up as a mismatch.
    ASSERT_GT (distance (expectedTimbre[0], expectedTimbre[1]), 0.1f); // the rate matters
    std::vector<std::thread> workers;
    std::atomic<int> mismatches { 0 };
    for (int w = 0; w < 4; ++w)
        workers.emplace_back ([&, w]
        {
            for (int i = 0; i < 12; ++i)
            {
                // Worker w starts at rate w mod 3 and moves one rate on each pass, so workers use
                // different rates at once and each changes rate on every call.
                const auto r = (size_t) (i + w) % std::size (rates);
                // Any difference over 1e-6 counts, so threaded results must match the
                // single-threaded ones almost exactly.
                if (std::abs (ventora::estimatePitch (audio, rates[r]).cents - expectedPitch[r].cents) > 1.0e-6f
                    || distance (ventora::describeTimbre (audio, rates[r]), expectedTimbre[r]) > 1.0e-6f)
                    ++mismatches;
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ (mismatches.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Grouping

namespace
{
// `perGroup` sounds around each of `centres` (spread `spread` in every feature), interleaved.
std::vector<ventora::TimbreFeatures> clusters (const std::vector<float>& centres, int perGroup, float spread, unsigned seed)
{
    // A centre c gives c in even features and −c in odd ones plus normal jitter; the inner loop
    // over centres interleaves them, so sound i belongs to centre i mod the number of centres.
    std::mt19937 random (seed);
    std::normal_distribution<float> jitter (0.0f, spread);
    std::vector<ventora::TimbreFeatures> sounds;
    for (int i = 0; i < perGroup; ++i)
        for (const float centre : centres)
        {
            ventora::TimbreFeatures f {};
            for (size_t k = 0; k < f.size(); ++k)
                f[k] = (k % 2 == 0 ? centre : -centre) + jitter (random);
            sounds.push_back (f);
        }
    return sounds;
}
} // namespace

// Four centres with a 0.3 spread and six sounds each; asking for 4 groups and leaving the count to
// groupSounds must both give label i mod 4.
TEST (SortGroups, ClearClustersAreFoundWithAGivenOrAFoundCount)
{
    const auto sounds = clusters ({ 0.0f, 6.0f, -5.0f, 12.0f }, 6, 0.3f, 11);
    for (const int requested : { 4, 0 })
    {
        const auto labels = ventora::groupSounds (sounds, requested);
        ASSERT_EQ (labels.size(), sounds.size());
        // interleaved input: the first four sounds open groups 0..3 and every fourth repeats them
        for (size_t i = 0; i < sounds.size(); ++i)
            EXPECT_EQ (labels[i], (int) (i % 4)) << "requested " << requested << ", sound " << i;
    }
}

TEST (SortGroups, CountsAndEdgeCases)
{
    const auto four = clusters ({ 0.0f, 6.0f, -5.0f, 12.0f }, 3, 0.3f, 12);
    // The number of groups as the highest label plus one, 0 for no labels.
    const auto groupsIn = [] (const std::vector<int>& labels) { return labels.empty() ? 0 : 1 + *std::max_element (labels.begin(), labels.end()); };
    EXPECT_TRUE (ventora::groupSounds ({}, 0).empty());
    EXPECT_TRUE (ventora::groupSounds ({}, 3).empty());
    EXPECT_EQ (ventora::groupSounds ({ four[0] }, 0), std::vector<int> { 0 });
    EXPECT_EQ (ventora::groupSounds ({ four[0], four[1] }, 5), (std::vector<int> { 0, 1 })); // fewer sounds than asked
    EXPECT_EQ (groupsIn (ventora::groupSounds (four, 2)), 2);
    // Asking for 12 groups of 12 sounds gives each sound its own group.
    EXPECT_EQ (groupsIn (ventora::groupSounds (four, 12)), 12);
    // one tight cloud is one sound when the count is found
    const auto one = ventora::groupSounds (clusters ({ 3.0f }, 20, 0.3f, 13), 0);
    EXPECT_EQ (groupsIn (one), 1);
    // identical sounds and non-finite features do not upset it
    std::vector<ventora::TimbreFeatures> odd (5, four[0]);
    // One NaN in one of five identical sounds; only that a label comes back for each sound is
    // checked.
    odd[2][3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ (ventora::groupSounds (odd, 2).size(), 5u);
}

// After a shuffle, asking twice for 3 groups must give the same labels, each at most one above the
// highest seen so far, so labels are numbered by first appearance and end at 2.
TEST (SortGroups, LabelsFollowFirstAppearanceAndAreDeterministic)
{
    auto sounds = clusters ({ 0.0f, 8.0f, -8.0f }, 5, 0.3f, 14);
    std::mt19937 random (5);
    std::shuffle (sounds.begin(), sounds.end(), random);
    const auto labels = ventora::groupSounds (sounds, 3);
    EXPECT_EQ (labels, ventora::groupSounds (sounds, 3));
    int seen = -1;
    for (const int label : labels)
    {
        EXPECT_LE (label, seen + 1);
        seen = std::max (seen, label);
    }
    EXPECT_EQ (seen, 2);
}

// One drum whose soft and hard hits differ more than two other drums do: mixed in a take, the
// timbre alone splits the drum and joins the two others; played drum by drum, each run stays whole.
TEST (SortGroups, ATakePlayedDrumByDrumKeepsEachRunWhole)
{
    // Every feature of two centres differs by the gap between them, so the third and fourth drums,
    // 2.5 apart, are closer than the first drum's soft and hard hits, 4 apart.
    const std::vector<float> centres { 0.0f, 4.0f, 10.0f, 12.5f }; // soft and hard hits of one drum, then two drums
    const int drumOfCentre[] = { 0, 0, 1, 2 };
    const auto mixed = clusters (centres, 5, 0.3f, 21);
    const auto drumOf = [&] (size_t sound) { return drumOfCentre[sound % centres.size()]; };
    // True when both label lists split the sounds the same way whatever numbers they use: each
    // pair must be together in both or apart in both.
    const auto sameGroups = [] (const std::vector<int>& labels, const std::vector<int>& truth) {
        for (size_t i = 0; i < labels.size(); ++i)
            for (size_t j = 0; j < labels.size(); ++j)
                if ((labels[i] == labels[j]) != (truth[i] == truth[j]))
                    return false;
        return true;
    };

    std::vector<int> mixedTruth;
    for (size_t i = 0; i < mixed.size(); ++i)
        mixedTruth.push_back (drumOf (i));
    // Mixed, the three groups are expected not to match the drums.
    EXPECT_FALSE (sameGroups (ventora::groupSounds (mixed, 3), mixedTruth));

    // the first drum's soft and hard hits alternate in its run, then the second drum's run, then the third's
    std::vector<ventora::TimbreFeatures> inRuns;
    std::vector<int> runTruth;
    // Builds the take in runs: ten hits of the first drum with soft and hard alternating, then
    // five of the second, then five of the third.
    for (const int drum : { 0, 1, 2 })
        for (size_t i = 0; i < mixed.size(); ++i)
            if (drumOf (i) == drum)
            {
                inRuns.push_back (mixed[i]);
                runTruth.push_back (drum);
            }
    // In runs, the same request for three groups must match the drums exactly.
    EXPECT_TRUE (sameGroups (ventora::groupSounds (inRuns, 3), runTruth));
}
