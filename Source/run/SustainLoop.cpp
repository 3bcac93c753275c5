#include "run/SustainLoop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ventora
{
namespace
{
constexpr double pi = 3.14159265358979323846;

int framesOf (double seconds, double sampleRate)
{
    return (int) std::lround (seconds * sampleRate);
}

// Four running sums so the compiler can keep them in parallel.
float dot (const float* a, const float* b, int n) noexcept
{
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// How alike frames [a, a + length) and [b, b + length) are over all channels:
// 2·Σxy / (Σx² + Σy²), the normalised cross-correlation lowered by any level mismatch. Energies
// come from running sums, so a comparison costs one dot product per channel.
struct Similarity
{
    std::vector<const float*> channels;
    std::vector<double> energy; // Σ over channels of x², frames 0..i-1

    double operator() (int a, int b, int length) const noexcept
    {
        double xy = 0.0;
        for (const auto* c : channels)
            xy += dot (c + a, c + b, length);
        const double sum = (energy[(size_t) (a + length)] - energy[(size_t) a]) + (energy[(size_t) (b + length)] - energy[(size_t) b]);
        return sum > 0.0 ? 2.0 * xy / sum : 0.0;
    }
};

struct Candidate
{
    double score = -2.0;
    int start = 0, periods = 0, end = 0;
};

// Each level (dB) as the power averaged over `span` windows centred on it (fewer at the ends).
std::vector<double> smoothedLevels (const std::vector<double>& levels, int span)
{
    std::vector<double> power (levels.size() + 1, 0.0);
    for (size_t j = 0; j < levels.size(); ++j)
        power[j + 1] = power[j] + std::pow (10.0, levels[j] / 10.0);
    std::vector<double> smoothed (levels.size());
    const int count = (int) levels.size();
    for (int j = 0; j < count; ++j)
    {
        const int from = std::max (0, j - span / 2), to = std::min (count, j + span / 2 + 1);
        smoothed[(size_t) j] = 10.0 * std::log10 ((power[(size_t) to] - power[(size_t) from]) / (to - from) + 1.0e-20);
    }
    return smoothed;
}

double median (std::vector<double> values)
{
    const auto middle = values.begin() + (std::ptrdiff_t) (values.size() / 2);
    std::nth_element (values.begin(), middle, values.end());
    return *middle;
}

// dB per second of the least-squares line through `levels`, one every `secondsApart`.
double trendDbPerSecond (const std::vector<double>& levels, int first, int count, double secondsApart)
{
    const int n = count - first;
    if (n < 2)
        return 0.0;
    const double meanX = (n - 1) / 2.0;
    double meanY = 0.0;
    for (int j = first; j < count; ++j)
        meanY += levels[(size_t) j];
    meanY /= n;
    double sxy = 0.0, sxx = 0.0;
    for (int j = first; j < count; ++j)
    {
        const double x = (j - first) - meanX;
        sxy += x * (levels[(size_t) j] - meanY);
        sxx += x * x;
    }
    return sxy / sxx / secondsApart;
}

// The note's own period in frames, as the instrument tunes it: the lag, near `keyPeriod`,
// at which the sustain from `from` best matches itself, read at 1, 4, 16, ... periods up to
// the longest that fits before `to`, each step narrowing the next (a lag found to a frame is
// a period found to a frame over that many periods). The match is the correlation over a
// Hann-weighted window: the weighting averages a vibrato's part-cycles away, so the period
// read is the mean one. The key's period when it cannot tell.
double notePeriod (const Similarity& alike, double keyPeriod, int from, int to, double sampleRate)
{
    using namespace loopRules;
    const int window = std::min (framesOf (periodWindowSeconds, sampleRate), (to - from) / 2);
    const int longestLag = to - from - window;
    const double tuning = std::pow (2.0, maxDetuneCents / 1200.0);
    if (window < 2 || longestLag < keyPeriod * tuning + 1.0)
        return keyPeriod;

    std::vector<float> weight ((size_t) window), power ((size_t) (to - from));
    for (int i = 0; i < window; ++i)
        weight[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * pi * (i + 0.5) / window));
    for (int i = from; i < to; ++i)
        power[(size_t) (i - from)] = (float) (alike.energy[(size_t) i + 1] - alike.energy[(size_t) i]);
    std::vector<std::vector<float>> reference;
    double referencePower = 0.0;
    for (const auto* c : alike.channels)
    {
        reference.emplace_back ((size_t) window);
        for (int i = 0; i < window; ++i)
            reference.back()[(size_t) i] = weight[(size_t) i] * c[from + i];
        referencePower += dot (reference.back().data(), c + from, window);
    }
    const auto match = [&] (int lag)
    {
        double xy = 0.0;
        for (size_t ch = 0; ch < reference.size(); ++ch)
            xy += dot (reference[ch].data(), alike.channels[ch] + from + lag, window);
        const double lagged = dot (weight.data(), power.data() + lag, window);
        return referencePower > 0.0 && lagged > 0.0 ? xy / std::sqrt (referencePower * lagged) : 0.0;
    };

    double period = keyPeriod;
    int periods = 1;
    int lo = (int) std::floor (keyPeriod / tuning), hi = (int) std::ceil (keyPeriod * tuning);
    std::vector<double> scores;
    for (;;)
    {
        lo = std::max (1, lo);
        hi = std::min (hi, longestLag);
        if (hi - lo < 2)
            break;
        scores.clear();
        for (int lag = lo; lag <= hi; ++lag)
            scores.push_back (match (lag));
        const auto best = (int) (std::max_element (scores.begin(), scores.end()) - scores.begin());
        // No peak inside the range: the lag's error outran it. Keep what was read so far.
        if (best == 0 || best + 1 == (int) scores.size())
            break;
        // Between frames: the top of the parabola through the best and its neighbours.
        double lag = lo + best;
        const double a = scores[(size_t) best - 1], b = scores[(size_t) best], c = scores[(size_t) best + 1];
        if (a - 2.0 * b + c < 0.0)
            lag += juce::jlimit (-0.5, 0.5, 0.5 * (a - c) / (a - 2.0 * b + c));
        const double measured = lag / periods;
        if (measured < keyPeriod / tuning || measured > keyPeriod * tuning)
            break;
        period = measured;
        const int most = (int) (longestLag / period);
        if (periods >= most)
            break;
        // The last lag's error, about a frame, grows with the lag; a vibrato's or chorus's
        // wobble adds a little. Never as far as half a period, where the match a period
        // away would be taken.
        const int next = std::min (periods * 4, most);
        const int range = juce::jlimit (1, std::max (1, (int) (period / 2.0) - 1), 3 + (next + periods - 1) / periods);
        periods = next;
        lo = (int) std::floor (periods * period) - range;
        hi = (int) std::ceil (periods * period) + range;
    }
    return period;
}

// The best joint for loops of whole `period`s (frames, not necessarily whole) that start at or
// after `startMin` and end by `endMax`: coarse over starts and period counts, then refined.
Candidate searchLoop (const Similarity& alike, double period, int startMin, int endMax, double sampleRate)
{
    using namespace loopRules;
    const int joint = std::max (1, framesOf (jointWindowSeconds, sampleRate));
    const auto score = [&alike, joint] (int start, int end) { return alike (start - joint, end - joint, joint); };
    const int fewestPeriods = std::max (1, (int) std::ceil (minLoopSeconds * sampleRate / period));
    const auto lengthOf = [period] (int periods) { return (int) std::lround (periods * period); };
    const auto periodsFitting = [&] (int start) { return (int) std::floor ((endMax - lengthSlackFrames - start) / period); };
    if (periodsFitting (startMin) < fewestPeriods)
        return {};

    // Coarse: starts and period counts a few ms apart, each length rounded to whole frames.
    const int coarseFrames = std::max (1, framesOf (coarseStepSeconds, sampleRate));
    const int periodStep = std::max (1, (int) (coarseFrames / period));
    const int periodSpan = (int) std::ceil (lengthSearchSeconds * sampleRate / period);
    const int startLast = startMin + framesOf (startSearchSeconds, sampleRate);
    std::array<Candidate, 3> best {};
    for (int start = startMin; start <= startLast; start += coarseFrames)
    {
        const int most = periodsFitting (start);
        if (most < fewestPeriods)
            break;
        for (int k = most; k >= std::max (fewestPeriods, most - periodSpan); k -= periodStep)
        {
            const Candidate c { score (start, start + lengthOf (k)), start, k, start + lengthOf (k) };
            if (c.score > best.back().score)
            {
                best.back() = c;
                std::sort (best.begin(), best.end(), [] (const Candidate& a, const Candidate& b) { return a.score > b.score; });
            }
        }
    }

    // Fine, around each of the best: the period count and the frames either side of its
    // rounding; then the start, frame by frame with that length; then the length again.
    Candidate chosen;
    const auto tryLengths = [&] (Candidate& c, int lowPeriods, int highPeriods)
    {
        for (int k = std::max (fewestPeriods, lowPeriods); k <= highPeriods; ++k)
            for (int slack = -lengthSlackFrames; slack <= lengthSlackFrames; ++slack)
            {
                const int end = c.start + lengthOf (k) + slack;
                if (end > endMax)
                    continue;
                const double s = score (c.start, end);
                if (s > c.score)
                    c = { s, c.start, k, end };
            }
    };
    for (auto c : best)
    {
        if (c.periods == 0)
            continue;
        tryLengths (c, c.periods - periodStep + 1, c.periods + periodStep - 1);
        const int length = c.end - c.start;
        const int from = std::max (startMin, c.start - coarseFrames / 2);
        const int to = std::min (endMax - length, c.start + coarseFrames / 2);
        auto placed = c;
        for (int start = from; start <= to; ++start)
        {
            const double s = score (start, start + length);
            if (s > placed.score)
                placed = { s, start, c.periods, start + length };
        }
        tryLengths (placed, placed.periods, placed.periods);
        if (placed.score > chosen.score)
            chosen = placed;
    }
    return chosen;
}
} // namespace

SustainLoop findSustainLoop (const juce::AudioBuffer<float>& audio, double sampleRate, double keyHz, int noteOffFrame)
{
    using namespace loopRules;
    const int channels = audio.getNumChannels();
    if (channels < 1 || ! (sampleRate > 0.0) || ! (keyHz > 0.0) || keyHz >= sampleRate / 2.0)
        return {};
    const double keyPeriod = sampleRate / keyHz;
    // Nothing at or after the held part's end is read: the release plays no part.
    const int heldEnd = std::min (noteOffFrame, audio.getNumSamples()) - framesOf (releaseMarginSeconds, sampleRate);
    if (heldEnd < framesOf (minLoopSeconds, sampleRate))
        return {};

    Similarity alike;
    for (int ch = 0; ch < channels; ++ch)
        alike.channels.push_back (audio.getReadPointer (ch));
    alike.energy.assign ((size_t) heldEnd + 1, 0.0);
    for (int i = 0; i < heldEnd; ++i)
    {
        double e = 0.0;
        for (const auto* c : alike.channels)
            e += (double) c[i] * c[i];
        alike.energy[(size_t) i + 1] = alike.energy[(size_t) i] + e;
    }

    // The level, window by window.
    const int window = std::max (1, (int) std::lround (std::ceil (levelWindowSeconds * sampleRate / keyPeriod) * keyPeriod));
    const int count = heldEnd / window;
    if (count < 1)
        return {};
    std::vector<double> levels ((size_t) count);
    for (int j = 0; j < count; ++j)
    {
        const double meanSquare = (alike.energy[(size_t) (j + 1) * (size_t) window] - alike.energy[(size_t) j * (size_t) window])
                                  / ((double) window * channels);
        levels[(size_t) j] = 10.0 * std::log10 (meanSquare + 1.0e-20);
    }
    // Tremolo, vibrato and a chorus's beating swing the level of short windows by a few dB
    // around a steady sustain: the level that must hold is their power averaged over
    // `smoothingSeconds` around each window.
    levels = smoothedLevels (levels, std::max (1, (int) std::lround (smoothingSeconds * sampleRate / window)));
    // The longest stretch, anywhere between the attack and the note-off, over which the level
    // stays within a band of twice the tolerance and drifts no faster than allowed: a note may
    // still swell or waver near its note-off and hold steady before.
    int first = 0, last = 0;
    for (int a = 0; a < count; ++a)
    {
        double lowest = levels[(size_t) a], highest = lowest;
        for (int b = a + 1; b <= count; ++b)
        {
            lowest = std::min (lowest, levels[(size_t) b - 1]);
            highest = std::max (highest, levels[(size_t) b - 1]);
            if (highest - lowest > 2.0 * levelToleranceDb)
                break;
            if (b - a > last - first && std::abs (trendDbPerSecond (levels, a, b, window / sampleRate)) <= maxDriftDbPerSecond)
            {
                first = a;
                last = b;
            }
        }
    }
    if (last == first)
        return {}; // the stretch's length is judged below, with the margins around the loop
    const double sustain = median (std::vector<double> (levels.begin() + first, levels.begin() + last));
    const double peak = *std::max_element (levels.begin(), levels.end());
    if (sustain < quietestSustainDb || sustain < peak - maxSustainUnderPeakDb)
        return {};

    // The crossfade reads the audio before the start: that too lies after the attack.
    const int joint = std::max (1, framesOf (jointWindowSeconds, sampleRate));
    const int startMin = first * window + framesOf (attackMarginSeconds, sampleRate)
                         + std::max (joint, framesOf (crossfadeSeconds, sampleRate));
    const int endMax = last * window;
    if (endMax - startMin < framesOf (std::max (minLoopSeconds, minSustainSeconds), sampleRate))
        return {};
    // Whole periods of the key's pitch, or of the note's own where it plays off the key. A note
    // in tune but wavering (vibrato) joins best on the key's: its measured period only nears it.
    auto chosen = searchLoop (alike, keyPeriod, startMin, endMax, sampleRate);
    const double ownPeriod = notePeriod (alike, keyPeriod, startMin, endMax, sampleRate);
    if (std::abs (ownPeriod - keyPeriod) > 1.0e-9 * keyPeriod)
    {
        const auto own = searchLoop (alike, ownPeriod, startMin, endMax, sampleRate);
        if (own.score > chosen.score)
            chosen = own;
    }
    if (chosen.score < minJointScore)
        return {};
    return { chosen.start, chosen.end };
}

int crossfadeLoop (juce::AudioBuffer<float>& audio, SustainLoop loop, int crossfade)
{
    if (! loop.isValid() || loop.end > audio.getNumSamples())
        return 0;
    // Within the loop, so the fade never reads frames it has already written.
    const int n = std::min ({ crossfade, loop.start, loop.length() });
    if (n <= 0)
        return 0;

    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        const float* out = audio.getReadPointer (ch, loop.end - n);
        const float* in = audio.getReadPointer (ch, loop.start - n);
        xy += dot (out, in, n);
        xx += dot (out, out, n);
        yy += dot (in, in, n);
    }
    // Opposed sides cannot be faded at constant power: treat them as unrelated.
    const double r = xx > 0.0 && yy > 0.0 ? juce::jlimit (0.0, 1.0, xy / std::sqrt (xx * yy)) : 0.0;

    // The fade split into odd and even parts: with gains e ± o, the power of the blend,
    // (e + o)² + (e - o)² + 2r(e + o)(e - o), is 1 when e² = 1 / (2(1 + r)) - o²(1 - r) / (1 + r).
    // r = 1 gives a raised-cosine equal-gain fade, r = 0 the sine/cosine equal-power one.
    for (int i = 0; i < n; ++i)
    {
        const double t = (i + 1.0) / n; // the last frame before `end` is all the frame before `start`
        const double o = 0.5 * std::sin (pi * (t - 0.5));
        const double e = std::sqrt (std::max (0.0, 1.0 / (2.0 * (1.0 + r)) - o * o * (1.0 - r) / (1.0 + r)));
        const auto gainIn = (float) (e + o), gainOut = (float) (e - o);
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            float* x = audio.getWritePointer (ch);
            x[loop.end - n + i] = gainOut * x[loop.end - n + i] + gainIn * x[loop.start - n + i];
        }
    }
    return n;
}

int loopCrossfadeLength (const SustainLoop& loop, double sampleRate)
{
    if (! loop.isValid() || ! (sampleRate > 0.0))
        return 0;
    return std::min (framesOf (loopRules::crossfadeSeconds, sampleRate), loop.length() / loopRules::maxCrossfadeShareOfLoop);
}
} // namespace ventora
