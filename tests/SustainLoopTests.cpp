// Sustain loops in synthetic notes at 48 kHz stereo, recorded the way a run records them: a few
// ms of room before the note rises, the note held to its note-off, then its release.
#include "run/SustainLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{
constexpr double rate = 48000.0;
constexpr double pi = 3.14159265358979323846;
constexpr int preRoll = 240;    // 5 ms
constexpr float room = 1.0e-4f; // the room's noise, peak: -80 dBFS

struct Note
{
    double hz = 440.0;            // the key's
    double detuneCents = 0.0;     // the instrument's tuning off the key
    double attackSeconds = 0.03;  // a raised-cosine rise
    double fallDbPerSecond = 0.0; // after the attack
    double vibratoHz = 0.0, vibratoCents = 0.0, tremoloDb = 0.0;
    float tone = 0.4f, breath = 0.0f; // peaks; the breath is white noise following the envelope
    double noteOffSeconds = 3.0, releaseSeconds = 1.0;

    int noteOffFrame() const { return preRoll + (int) std::lround (noteOffSeconds * rate); }
    double playedPeriod() const { return rate / (hz * std::pow (2.0, detuneCents / 1200.0)); }

    // The tone's amplitude, 1 when held, `t` seconds after its rise.
    double envelope (double t) const
    {
        if (t < 0.0)
            return 0.0;
        double a = t < attackSeconds ? 0.5 - 0.5 * std::cos (pi * t / attackSeconds) : 1.0;
        a *= std::pow (10.0, (-fallDbPerSecond * std::max (0.0, t - attackSeconds) + tremoloDb * std::sin (2.0 * pi * vibratoHz * t)) / 20.0);
        if (t > noteOffSeconds)
            a *= std::pow (10.0, -3.0 * (t - noteOffSeconds) / releaseSeconds); // 60 dB down at its end
        return a;
    }

    juce::AudioBuffer<float> render() const
    {
        const int length = noteOffFrame() + (int) (releaseSeconds * rate);
        juce::AudioBuffer<float> audio (2, length);
        juce::Random random (11);
        double phase = 0.0;
        for (int i = 0; i < length; ++i)
        {
            const double t = (i - preRoll) / rate;
            const double a = envelope (t);
            for (int ch = 0; ch < 2; ++ch)
            {
                // Harmonics 1..4 at 1/h, phased apart on each channel: a stereo image, not a copy.
                double x = 0.0;
                for (int h = 1; h <= 4; ++h)
                    x += std::sin (h * phase + 0.7 * h * ch) / h;
                const float noise = (float) a * breath + room;
                audio.setSample (ch, i, (float) (0.5 * tone * a * x) + noise * (2.0f * random.nextFloat() - 1.0f));
            }
            const double cents = detuneCents + vibratoCents * std::sin (2.0 * pi * vibratoHz * t);
            phase = std::fmod (phase + 2.0 * pi * hz * std::pow (2.0, cents / 1200.0) / rate, 2.0 * pi);
        }
        return audio;
    }
};

// The largest step between neighbouring frames (the first difference) and the largest change of
// that step (the second: a high-pass that shows a kink), over frames [from, to) of each channel.
struct Steps
{
    float first = 0.0f, second = 0.0f;
};

Steps largestSteps (const juce::AudioBuffer<float>& audio, int from, int to)
{
    Steps s;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        const float* x = audio.getReadPointer (ch);
        for (int i = from + 2; i < to; ++i)
        {
            s.first = std::max (s.first, std::abs (x[i] - x[i - 1]));
            s.second = std::max (s.second, std::abs (x[i] - 2.0f * x[i - 1] + x[i - 2]));
        }
    }
    return s;
}

// start..end-1 played three times over, as a player holding the key would.
juce::AudioBuffer<float> playedOver (const juce::AudioBuffer<float>& audio, ventora::SustainLoop loop)
{
    juce::AudioBuffer<float> played (audio.getNumChannels(), 3 * loop.length());
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int pass = 0; pass < 3; ++pass)
            played.copyFrom (ch, pass * loop.length(), audio, ch, loop.start, loop.length());
    return played;
}

double rmsDb (const juce::AudioBuffer<float>& audio, int from, int length)
{
    double sum = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int i = from; i < from + length; ++i)
            sum += (double) audio.getSample (ch, i) * audio.getSample (ch, i);
    return 10.0 * std::log10 (sum / (length * audio.getNumChannels()));
}
} // namespace

TEST (SustainLoop, HeldNotesLoopSeamlesslyAndDecayingOnesStayOneShots)
{
    struct Case
    {
        const char* name;
        std::function<void (Note&)> shape;
        bool loops;
    };
    const Case cases[] = {
        { "a steady organ-like tone, A4", [] (Note&) {}, true },
        { "a steady low key, A1", [] (Note& n) { n.hz = 55.0; }, true },
        { "a steady high key, A6", [] (Note& n) { n.hz = 1760.0; }, true },
        { "a pad swelling in over 0.8 s", [] (Note& n) { n.attackSeconds = 0.8; }, true },
        { "strings: 5.5 Hz vibrato of 25 cents with 0.5 dB of tremolo",
          [] (Note& n) { n.vibratoHz = 5.5; n.vibratoCents = 25.0; n.tremoloDb = 0.5; }, true },
        // Counted in the key's period, a loop of a thousand periods 2 cents off would join a
        // third of a period out of phase.
        { "an organ tuned 2 cents sharp of the key", [] (Note& n) { n.detuneCents = 2.0; }, true },
        { "a synth pad 30 cents flat of the key", [] (Note& n) { n.detuneCents = -30.0; }, true },
        { "strings 6 cents flat with vibrato", [] (Note& n) { n.detuneCents = -6.0; n.vibratoHz = 5.5; n.vibratoCents = 25.0; }, true },
        // The tone's part of each side still matches; the breath is faded by the crossfade.
        { "a breathy flute: noise about 9 dB under the tone", [] (Note& n) { n.breath = n.tone / 4.0f; }, true },
        // Wind holds its level but has no waveform to join: no loop.
        { "steady noise and no tone", [] (Note& n) { n.tone = 0.0f; n.breath = 0.3f; }, false },
        { "a piano falling 10 dB/s, held 2 s", [] (Note& n) { n.attackSeconds = 0.005; n.fallDbPerSecond = 10.0; n.noteOffSeconds = 2.0; }, false },
        { "a long bell falling 3 dB/s", [] (Note& n) { n.attackSeconds = 0.005; n.fallDbPerSecond = 3.0; }, false },
        { "a pluck falling 60 dB/s into the room", [] (Note& n) { n.attackSeconds = 0.002; n.fallDbPerSecond = 60.0; }, false },
        { "a staccato note held 0.4 s", [] (Note& n) { n.noteOffSeconds = 0.4; }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Note note;
        c.shape (note);
        auto audio = note.render();
        const auto loop = ventora::findSustainLoop (audio, rate, note.hz, note.noteOffFrame());
        ASSERT_EQ (loop.isValid(), c.loops) << loop.start << ".." << loop.end;
        if (! c.loops)
            continue;

        // A whole number of the note's periods, as it is tuned: to the nearest frame for a steady
        // tone, or the frames either side where a noisy one joins better. A vibrato has no exact
        // period: its joint is judged by the steps below.
        if (note.vibratoCents <= 0.0)
        {
            const double periods = std::round (loop.length() / note.playedPeriod());
            EXPECT_LE (std::abs (loop.length() - periods * note.playedPeriod()),
                       note.breath > 0.0f ? ventora::loopRules::lengthSlackFrames + 0.5 : 0.5);
        }

        // After the attack, before the release, and covering the sustain but for its margins.
        EXPECT_GE (note.envelope ((loop.start - preRoll) / rate), std::pow (10.0, -1.0 / 20.0)) << "starts within the attack";
        EXPECT_LE (loop.end, note.noteOffFrame());
        EXPECT_GE (loop.length(), (note.noteOffSeconds - note.attackSeconds - 1.2) * rate);

        // Played over and over after the crossfade, the joint steps and bends no more than the
        // sustain itself does anywhere. A vibrato's two sides differ a little, and the fade
        // between them may swell its steps by a few per cent (well under 1 dB).
        const auto sustain = largestSteps (audio, loop.start, loop.end);
        ASSERT_GT (ventora::crossfadeLoop (audio, loop, ventora::loopCrossfadeLength (loop, rate)), 0);
        const auto played = playedOver (audio, loop);
        const auto looped = largestSteps (played, 0, played.getNumSamples());
        const float allowed = note.vibratoCents > 0.0 ? 1.1f : 1.0f;
        EXPECT_LE (looped.first, allowed * sustain.first);
        EXPECT_LE (looped.second, allowed * sustain.second);
    }
}

TEST (SustainLoop, NoLoopFromInputsItCannotUse)
{
    const Note note;
    const auto audio = note.render();
    struct Case
    {
        const char* name;
        double sampleRate, keyHz;
        int noteOffFrame;
    };
    const Case cases[] = {
        { "no key", rate, 0.0, note.noteOffFrame() },
        { "a key above half the rate", rate, rate / 2.0, note.noteOffFrame() },
        { "no rate", 0.0, 440.0, note.noteOffFrame() },
        { "a note-off at the start", rate, 440.0, 0 },
        { "a note-off before the start", rate, 440.0, -100 },
    };
    for (const auto& c : cases)
        EXPECT_FALSE (ventora::findSustainLoop (audio, c.sampleRate, c.keyHz, c.noteOffFrame).isValid()) << c.name;
    EXPECT_FALSE (ventora::findSustainLoop (juce::AudioBuffer<float>(), rate, 440.0, 1000).isValid());

    // A capture cut off before its note-off: the loop stays inside what was recorded.
    juce::AudioBuffer<float> cut (2, 96000);
    for (int ch = 0; ch < 2; ++ch)
        cut.copyFrom (ch, 0, audio, ch, 0, cut.getNumSamples());
    const auto loop = ventora::findSustainLoop (cut, rate, note.hz, note.noteOffFrame());
    EXPECT_TRUE (loop.isValid());
    EXPECT_LE (loop.end, cut.getNumSamples());
}

TEST (SustainLoopCrossfade, HoldsThePowerWhateverTheTwoSidesShareAndTouchesNothingElse)
{
    // A tone of period 120 frames; the end sits `offset` frames past a whole number of periods
    // after the start, so the audio before the end leads that before the start by that phase.
    // Unrelated sides (90°) dip 3 dB in an equal-gain fade; sides in phase (0°) rise 3 dB in a
    // sine/cosine one.
    constexpr int period = 120, start = 2400, asked = 1920;
    struct Case
    {
        const char* name;
        int offset;
    };
    const Case cases[] = { { "in phase", 0 }, { "60 degrees apart", 20 }, { "90 degrees apart: unrelated", 30 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const ventora::SustainLoop loop { start, start + 70 * period + c.offset };
        juce::AudioBuffer<float> audio (2, loop.end + 1000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, 0.5f * (float) std::sin (2.0 * pi * i / period + 0.3 * ch));
        const auto original = audio;

        ASSERT_EQ (ventora::crossfadeLoop (audio, loop, asked), asked);
        const double toneDb = rmsDb (original, 0, 10 * period);
        for (int from = loop.end - asked; from < loop.end; from += period)
            EXPECT_NEAR (rmsDb (audio, from, period), toneDb, 1.0) << "at frame " << from;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                if (i < loop.end - asked || i >= loop.end)
                {
                    ASSERT_EQ (audio.getSample (ch, i), original.getSample (ch, i)) << "frame " << i;
                }
            }
            // The last frame before the end is the one before the start: the start follows it.
            EXPECT_NEAR (audio.getSample (ch, loop.end - 1), original.getSample (ch, loop.start - 1), 1.0e-6f);
        }
    }
}

TEST (SustainLoopCrossfade, ItsLengthIsBoundedByTheAudioBeforeTheStartAndByTheLoop)
{
    struct Case
    {
        const char* name;
        ventora::SustainLoop loop;
        int asked, used, runLength; // runLength: loopCrossfadeLength at 48 kHz
    };
    const Case cases[] = {
        { "room for all of it", { 4000, 20000 }, 1920, 1920, 1920 },
        { "500 frames before the start", { 500, 20000 }, 1920, 500, 1920 },
        { "a loop shorter than the fade", { 4000, 5000 }, 1920, 1000, 250 },
        { "no loop", {}, 1920, 0, 0 },
        { "a loop past the audio's end", { 4000, 30001 }, 1920, 0, 1920 },
        { "no fade asked", { 4000, 20000 }, 0, 0, 1920 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> audio (2, 30000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, (float) std::sin (0.05 * i + ch));
        const auto original = audio;
        EXPECT_EQ (ventora::crossfadeLoop (audio, c.loop, c.asked), c.used);
        EXPECT_EQ (ventora::loopCrossfadeLength (c.loop, rate), c.runLength);
        if (c.used == 0)
        {
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (std::memcmp (audio.getReadPointer (ch), original.getReadPointer (ch), sizeof (float) * 30000), 0);
        }
    }
}
