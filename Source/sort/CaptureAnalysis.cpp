#include "sort/CaptureAnalysis.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>

namespace ventora
{
namespace
{
// Debian builds aubio on FFTW, whose planner is not thread-safe: every aubio object is made and
// freed under this lock (aubio locks its own planner calls too, but nothing else in the process
// would know of that lock). Running made objects needs no lock: each has its own plans and
// buffers, and executing distinct plans at once is safe.
std::mutex& aubioLock()
{
    static std::mutex lock;
    return lock;
}

template <typename Object, void (*destroy) (Object*)>
struct LockedDelete
{
    void operator() (Object* o) const
    {
        if (o == nullptr)
            return;
        const std::lock_guard<std::mutex> guard (aubioLock());
        destroy (o);
    }
};

using FVec = std::unique_ptr<fvec_t, LockedDelete<fvec_t, del_fvec>>;
using CVec = std::unique_ptr<cvec_t, LockedDelete<cvec_t, del_cvec>>;
using Pitch = std::unique_ptr<aubio_pitch_t, LockedDelete<aubio_pitch_t, del_aubio_pitch>>;
using Fft = std::unique_ptr<aubio_fft_t, LockedDelete<aubio_fft_t, del_aubio_fft>>;
using Mfcc = std::unique_ptr<aubio_mfcc_t, LockedDelete<aubio_mfcc_t, del_aubio_mfcc>>;

// Making aubio objects (FFT plans, filter banks) costs more than running them on a capture: each
// thread keeps the last ones it made, and makes new ones only for another size or rate.
template <typename Analyser>
Analyser* cachedAnalyser (int window, double sampleRate)
{
    thread_local std::unique_ptr<Analyser> cache;
    thread_local int cachedWindow = 0;
    thread_local int64_t cachedRate = 0; // mHz
    const auto rate = (int64_t) std::llround (sampleRate * 1000.0);
    if (cache == nullptr || cachedWindow != window || cachedRate != rate)
    {
        cache.reset();
        cache = std::make_unique<Analyser> (window, sampleRate);
        cachedWindow = window;
        cachedRate = rate;
    }
    return cache->isValid() ? cache.get() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The capture as one channel, and its level over time.

std::vector<float> monoMix (const juce::AudioBuffer<float>& audio)
{
    const int channels = audio.getNumChannels();
    std::vector<float> mono ((size_t) audio.getNumSamples(), 0.0f);
    if (channels == 0)
        return mono;
    const float scale = 1.0f / (float) channels;
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = audio.getReadPointer (ch);
        for (size_t i = 0; i < mono.size(); ++i)
            mono[i] += in[i] * scale;
    }
    return mono;
}

// RMS over consecutive blocks of `block` samples (the last one partial).
std::vector<float> monoEnvelope (const std::vector<float>& x, int block)
{
    std::vector<float> env;
    env.reserve (x.size() / (size_t) block + 1);
    for (size_t start = 0; start < x.size(); start += (size_t) block)
    {
        const size_t end = std::min (x.size(), start + (size_t) block);
        double sum = 0.0;
        for (size_t i = start; i < end; ++i)
            sum += (double) x[i] * x[i];
        env.push_back ((float) std::sqrt (sum / (double) (end - start)));
    }
    return env;
}

int indexOfMax (const std::vector<float>& v)
{
    return (int) (std::max_element (v.begin(), v.end()) - v.begin());
}

float decibelsToGain (float db)
{
    return std::pow (10.0f, db / 20.0f);
}

int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Pitch

constexpr float envelopeSeconds = 0.005f;
constexpr float attackSkipSeconds = 0.03f;   // past the peak: hammer, pluck and mallet noise
constexpr float steadyRangeDb = 25.0f;        // the steady part ends this far under the peak
constexpr int maxPitchWindows = 8;            // caps the cost of long captures
constexpr float confidentFrame = 0.7f;        // yin's confidence for a window to count
constexpr float minPitchedConfidence = 0.75f; // median over the windows
constexpr float agreeingSemitones = 0.4f;
constexpr float minAgreement = 0.6f;          // weight share of windows on the pitch or its octaves
constexpr float lowerOctaveShare = 0.4f;      // of the strongest pitch's weight, to prefer an octave under it
constexpr float refineSeconds = 0.5f;
constexpr float weakPartialDb = -30.0f;       // a partial this far under the signal is not measured

struct PitchFrame
{
    float midi, confidence, weight;
};

struct SteadyPart
{
    int start = 0, end = 0; // samples
};

// The mean power of the channels: a stereo pair whose channels cancel in a mix keeps its level.
std::vector<float> levelEnvelope (const juce::AudioBuffer<float>& audio, int block)
{
    std::vector<float> env;
    const int n = audio.getNumSamples(), channels = std::max (1, audio.getNumChannels());
    for (int start = 0; start < n; start += block)
    {
        const int end = std::min (n, start + block);
        double sum = 0.0;
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            const float* x = audio.getReadPointer (ch);
            for (int i = start; i < end; ++i)
                sum += (double) x[i] * x[i];
        }
        env.push_back ((float) std::sqrt (sum / ((double) (end - start) * channels)));
    }
    return env;
}

SteadyPart findSteadyPart (const std::vector<float>& env, int block, int totalSamples)
{
    const int peak = indexOfMax (env);
    const float floor = env[(size_t) peak] * decibelsToGain (-steadyRangeDb);
    int last = peak;
    while (last + 1 < (int) env.size() && env[(size_t) last + 1] >= floor)
        ++last;
    SteadyPart part;
    part.start = std::min (totalSamples, (peak + 1) * block);
    part.end = std::min (totalSamples, (last + 1) * block);
    return part;
}

// Window starts spread evenly over the steady part; a steady part shorter than one window is
// read from its start, as far as the capture allows.
std::vector<int> pitchWindowStarts (SteadyPart part, int window, int totalSamples, int maxWindows)
{
    std::vector<int> starts;
    if (totalSamples < window)
        return starts;
    const int first = std::min (part.start, totalSamples - window);
    const int lastStart = std::max (first, part.end - window);
    const int count = std::clamp ((lastStart - first) / (window / 2) + 1, 1, maxWindows);
    for (int i = 0; i < count; ++i)
        starts.push_back (count == 1 ? first : first + (int) ((int64_t) (lastStart - first) * i / (count - 1)));
    return starts;
}

int loudestChannel (const juce::AudioBuffer<float>& audio)
{
    int loudest = 0;
    float level = -1.0f;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        const float r = audio.getRMSLevel (ch, 0, audio.getNumSamples());
        if (r > level)
        {
            level = r;
            loudest = ch;
        }
    }
    return loudest;
}

// Every `factor`th sample of x[0, n) after a windowed-sinc low-pass at 0.45 of the new rate,
// from the decimated sample `from` up to `to`.
std::vector<float> decimate (const float* x, int n, int factor, int from, int to)
{
    if (factor <= 1)
        return std::vector<float> (x + from, x + to);
    constexpr int halfTaps = 6;
    const int taps = halfTaps * factor;
    std::vector<float> kernel ((size_t) (2 * taps + 1));
    float sum = 0.0f;
    for (int k = -taps; k <= taps; ++k)
    {
        const double t = 0.9 * k / factor;
        const double sinc = k == 0 ? 1.0 : std::sin (juce::MathConstants<double>::pi * t) / (juce::MathConstants<double>::pi * t);
        const double hann = 0.5 + 0.5 * std::cos (juce::MathConstants<double>::pi * k / (taps + 1));
        kernel[(size_t) (k + taps)] = (float) (sinc * hann);
        sum += kernel[(size_t) (k + taps)];
    }
    std::vector<float> out ((size_t) (to - from));
    for (size_t j = 0; j < out.size(); ++j)
    {
        const int centre = (from + (int) j) * factor;
        const int first = std::max (-taps, -centre), last = std::min (taps, n - 1 - centre);
        const float* k = kernel.data() + taps;
        const float* in = x + centre;
        float acc = 0.0f;
        for (int i = first; i <= last; ++i)
            acc += k[i] * in[i];
        out[j] = acc / sum;
    }
    return out;
}

float median (std::vector<float> v)
{
    if (v.empty())
        return 0.0f;
    const auto mid = v.begin() + (std::ptrdiff_t) (v.size() / 2);
    std::nth_element (v.begin(), mid, v.end());
    return *mid;
}

float rms (const float* x, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += (double) x[i] * x[i];
    return n > 0 ? (float) std::sqrt (sum / n) : 0.0f;
}

class PitchTracker
{
public:
    PitchTracker (int windowSize, double sampleRate) : window (windowSize)
    {
        const std::lock_guard<std::mutex> guard (aubioLock());
        // yinfast is yin computed with FFTs. hop == window: each call reads a whole window, so
        // the windows need not be contiguous.
        pitch.reset (new_aubio_pitch ("yinfast", (uint_t) window, (uint_t) window, (uint_t) sampleRate));
        in.reset (new_fvec ((uint_t) window));
        out.reset (new_fvec (1));
        if (pitch != nullptr)
        {
            aubio_pitch_set_unit (pitch.get(), "midi");
            aubio_pitch_set_silence (pitch.get(), -70.0f);
        }
    }

    bool isValid() const { return pitch && in && out; }

    // Adds one frame per window of `x` starting at `starts`; every window's confidence goes to
    // `confidences`, only the confident ones to `frames`.
    void track (const float* x, const std::vector<int>& starts, std::vector<PitchFrame>& frames, std::vector<float>& confidences)
    {
        for (const int start : starts)
        {
            std::copy_n (x + start, window, fvec_get_data (in.get()));
            aubio_pitch_do (pitch.get(), in.get(), out.get());
            const float midi = fvec_get_sample (out.get(), 0);
            const float confidence = aubio_pitch_get_confidence (pitch.get());
            confidences.push_back (confidence);
            if (confidence >= confidentFrame && midi > 0.0f)
                frames.push_back ({ midi, confidence, rms (x + start, window) * confidence });
        }
    }

private:
    int window;
    Pitch pitch;
    FVec in, out;
};

// The weight of the frames within agreeingSemitones of `midi`, and their weighted mean pitch.
std::pair<float, float> supportOf (const std::vector<PitchFrame>& frames, float midi)
{
    float weight = 0.0f, sum = 0.0f;
    for (const auto& f : frames)
        if (std::abs (f.midi - midi) <= agreeingSemitones)
        {
            weight += f.weight;
            sum += f.weight * f.midi;
        }
    return { weight, weight > 0.0f ? sum / weight : midi };
}

// The pitch most frames agree on. Yin errs by jumping up to a harmonic where the fundamental
// is weak (a decaying guitar string): a fair share of frames one or two octaves under the
// strongest pitch means that lower one is the note. Frames on the note's harmonics count as
// agreeing; when too few agree, there is no clear pitch.
bool settlePitch (const std::vector<PitchFrame>& frames, float& midi)
{
    if (frames.empty())
        return false;
    float best = 0.0f, centre = 0.0f, total = 0.0f;
    for (const auto& f : frames)
    {
        total += f.weight;
        const auto [weight, mean] = supportOf (frames, f.midi);
        if (weight > best)
        {
            best = weight;
            centre = mean;
        }
    }
    for (const float interval : { 24.0f, 12.0f })
    {
        const auto [weight, mean] = supportOf (frames, centre - interval);
        if (weight >= lowerOctaveShare * best)
        {
            centre = mean;
            break;
        }
    }
    float agreeing = 0.0f;
    for (const float interval : { 0.0f, 12.0f, 19.0f, 24.0f })
        agreeing += supportOf (frames, centre + interval).first;
    if (agreeing < minAgreement * total)
        return false;
    midi = centre;
    return true;
}

// Where partial `harmonic` of a tone near `hz` really is, from how fast its phase turns: the
// signal is shifted down by harmonic * hz and summed over blocks of whole periods, which keeps
// the partial and cancels its neighbours; the turn between blocks gives the offset. Yin's period
// is pulled sharp by the stretched upper partials of a piano; the partial itself is not.
// Returns the partial's frequency and its strength (its amplitude over the signal's RMS).
std::pair<double, double> measurePartial (const float* x, int n, double hz, int harmonic, double sampleRate)
{
    const double f = hz * harmonic;
    const int periods = std::max (1, (int) std::lround (0.003 * f));
    const int blockLength = std::max (1, (int) std::lround (periods * sampleRate / f));
    const double step = 2.0 * juce::MathConstants<double>::pi * f / sampleRate;
    const double cosStep = std::cos (step), sinStep = std::sin (step);
    double re = 1.0, im = 0.0;           // e^(-i step k), turned sample by sample
    double previousRe = 0.0, previousIm = 0.0, turnRe = 0.0, turnIm = 0.0;
    double amplitude = 0.0, power = 0.0;
    int blocks = 0;
    for (int start = 0; start + blockLength <= n; start += blockLength, ++blocks)
    {
        double sumRe = 0.0, sumIm = 0.0;
        for (int i = start; i < start + blockLength; ++i)
        {
            sumRe += x[i] * re;
            sumIm += x[i] * im;
            const double nextRe = re * cosStep + im * sinStep;
            im = im * cosStep - re * sinStep;
            re = nextRe;
            power += (double) x[i] * x[i];
        }
        const double norm = std::sqrt (re * re + im * im);
        re /= norm;
        im /= norm;
        // every block counts alike: the loud start of a plucked string is often flat
        const double advanceRe = sumRe * previousRe + sumIm * previousIm;
        const double advanceIm = sumIm * previousRe - sumRe * previousIm;
        const double advance = std::sqrt (advanceRe * advanceRe + advanceIm * advanceIm);
        if (blocks > 0 && advance > 0.0)
        {
            turnRe += advanceRe / advance;
            turnIm += advanceIm / advance;
        }
        amplitude += std::sqrt (sumRe * sumRe + sumIm * sumIm) * 2.0 / blockLength;
        previousRe = sumRe;
        previousIm = sumIm;
    }
    if (blocks < 2 || power <= 0.0)
        return { f, 0.0 };
    const double offset = std::atan2 (turnIm, turnRe) * sampleRate / (2.0 * juce::MathConstants<double>::pi * blockLength);
    const double strength = amplitude / blocks / std::sqrt (2.0 * power / (blocks * blockLength));
    return { f + offset, strength };
}

// The settled pitch measured on its fundamental, or on its second partial where the fundamental
// is weak, over every channel; yin's value where neither is strong enough.
float refinePitch (const juce::AudioBuffer<float>& audio, SteadyPart part, float midi, double sampleRate)
{
    const double hz = 440.0 * std::pow (2.0, (midi - 69.0) / 12.0);
    const int n = std::min (part.end - part.start, (int) (refineSeconds * sampleRate));
    const double weak = decibelsToGain (weakPartialDb);
    for (const int harmonic : { 1, 2 })
    {
        double weightSum = 0.0, hzSum = 0.0;
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            const auto [partialHz, strength] = measurePartial (audio.getReadPointer (ch) + part.start, n, hz, harmonic, sampleRate);
            if (strength >= weak)
            {
                weightSum += strength;
                hzSum += strength * partialHz / harmonic;
            }
        }
        if (weightSum > 0.0)
        {
            const float refined = (float) (69.0 + 12.0 * std::log2 (hzSum / weightSum / 440.0));
            return std::abs (refined - midi) <= agreeingSemitones ? refined : midi;
        }
    }
    return midi;
}
} // namespace

PitchEstimate estimatePitch (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    PitchEstimate result;
    const int length = audio.getNumSamples(), channels = audio.getNumChannels();
    if (sampleRate <= 0.0 || length == 0 || channels == 0)
        return result;
    const int block = std::max (1, (int) (envelopeSeconds * sampleRate));
    const auto env = levelEnvelope (audio, block);
    if (env[(size_t) indexOfMax (env)] < 1.0e-5f) // silence
        return result;

    // Yin reads the loudest channel alone (the channels of a stereo recording can cancel in a
    // mix), at a quarter of the work: decimated to 22-24 kHz, which keeps what it needs.
    const int factor = std::max (1, (int) (sampleRate / 22050.0));
    // ~85 ms: two periods of the lowest bass string
    const int window = nextPowerOfTwo ((int) (0.08 * sampleRate / factor));
    auto part = findSteadyPart (env, block, length);
    part.start = std::min (part.end, part.start + (int) (attackSkipSeconds * sampleRate));
    auto starts = pitchWindowStarts ({ part.start / factor, part.end / factor }, window, length / factor, maxPitchWindows);
    if (starts.empty())
        return result;
    const int from = starts.front();
    const auto decimated = decimate (audio.getReadPointer (loudestChannel (audio)), length, factor, from, starts.back() + window);
    for (auto& start : starts)
        start -= from;
    auto* tracker = cachedAnalyser<PitchTracker> (window, sampleRate / factor);
    if (tracker == nullptr)
        return result;
    std::vector<PitchFrame> frames;
    std::vector<float> confidences;
    tracker->track (decimated.data(), starts, frames, confidences);
    result.confidence = median (confidences);
    float midi = 0.0f;
    if (result.confidence < minPitchedConfidence || ! settlePitch (frames, midi))
        return result;
    part.end = std::max (part.end, std::min (length, part.start + window * factor));
    midi = refinePitch (audio, part, midi, sampleRate);
    const int key = (int) std::lround (midi);
    if (key < 0 || key > 127)
        return result;
    result.pitched = true;
    result.key = key;
    result.cents = std::clamp ((midi - (float) key) * 100.0f, -50.0f, 50.0f);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Timbre

namespace
{
constexpr int mfccFilters = 40;
constexpr int mfccCoefficients = 13;
constexpr int cepstrumKept = 10; // c1..c10: the spectral envelope; c0 is the level
constexpr float attackSeconds = 0.05f;
constexpr float timbreSeconds = 0.6f;  // longer tails add cost and little to tell sounds apart
constexpr float timbreRangeDb = 45.0f; // frames this far under the loudest are left out

// How much each measure varies between hits of one drum at different strengths (the robust
// spread within each instrument, pooled over recorded kits): dividing by it makes a unit of
// distance mean as much in every measure.
constexpr std::array<float, timbreFeatureCount> typicalSpread {
    0.34f, 0.19f, 0.20f, 0.15f, 0.14f, 0.14f, 0.13f, 0.11f, 0.14f, 0.12f, // MFCC 1..10, attack
    0.51f, 0.23f, 0.19f, 0.15f, 0.13f, 0.13f, 0.12f, 0.09f, 0.11f, 0.10f, // MFCC 1..10, body
    0.45f, 0.61f,                                                         // flatness, attack and body
    0.19f, 0.11f, 0.13f, 0.12f, 0.07f,                                    // decay times, body/attack, level
    0.17f, 0.10f, 0.29f,                                                  // low centroids, rise time
    1.68f, 1.17f, 1.08f, 0.89f, 0.86f, 0.66f, 0.74f, 0.68f,               // the body's tuning, 1..8
    1.20f, 0.81f, 0.61f, 0.46f, 0.49f, 0.38f, 0.31f, 0.25f, 0.19f, 0.18f, 0.14f, // body shape, 2..12
    0.85f, 0.72f, 0.59f, 0.51f, 0.45f, 0.35f, 0.35f, 0.28f, 0.23f, 0.19f, 0.17f, // attack shape, 2..12
    1.30f, 0.87f, 0.70f, 0.51f, 0.47f, 0.36f                              // the attack's low bands, 1..6
};

// Log energies in Gaussian bands evenly spaced in octaves (`perOctave` a band), from `lowHz` to
// `highHz`: a finer view of where a sound's energy sits than the mel bands' few low filters give.
// Bands past what the rate can hold repeat the last band that it can.
class OctaveBands
{
public:
    OctaveBands (int bins, float binHz, float lowHz, float highHz, float perOctave)
    {
        const int count = (int) std::floor (std::log2 (highHz / lowHz) * perOctave) + 1;
        const float nyquist = binHz * (float) (bins - 1);
        for (int b = 0; b < count; ++b)
        {
            const float centre = std::log2 (lowHz) + (float) b / perOctave;
            Band band;
            if (std::exp2 (centre) < 0.9f * nyquist)
                for (int i = 1; i < bins; ++i)
                {
                    const float d = (std::log2 ((float) i * binHz) - centre) * perOctave;
                    if (std::abs (d) <= 2.0f)
                        band.push_back ({ i, std::exp (-0.5f * d * d) });
                }
            bands.push_back (std::move (band));
        }
    }

    std::vector<float> logEnergies (const std::vector<float>& magnitudes) const
    {
        std::vector<float> out;
        for (const auto& band : bands)
        {
            if (band.empty())
            {
                out.push_back (out.empty() ? 0.0f : out.back());
                continue;
            }
            double energy = 0.0, weights = 0.0;
            for (const auto& [bin, weight] : band)
            {
                energy += (double) weight * magnitudes[(size_t) bin] * magnitudes[(size_t) bin];
                weights += weight;
            }
            out.push_back ((float) std::log (std::max (1.0e-20, energy / weights)));
        }
        return out;
    }

private:
    using Band = std::vector<std::pair<int, float>>;
    std::vector<Band> bands;
};

// Cosine transform coefficients `first`..`last` of log band energies, taken about their mean
// (the level), and about their straight-line slope too when `withoutTilt`: a drum hit harder
// is brighter all over, which says nothing of which drum it is.
void appendShape (std::vector<float> bands, int first, int last, bool withoutTilt, float*& out)
{
    const int n = (int) bands.size();
    const float mean = std::accumulate (bands.begin(), bands.end(), 0.0f) / (float) n;
    for (auto& b : bands)
        b -= mean;
    if (withoutTilt)
    {
        double sxy = 0.0, sxx = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double x = i - (n - 1) / 2.0;
            sxy += x * bands[(size_t) i];
            sxx += x * x;
        }
        for (int i = 0; i < n; ++i)
            bands[(size_t) i] -= (float) (sxy / sxx * (i - (n - 1) / 2.0));
    }
    for (int k = first; k <= last; ++k)
    {
        double c = 0.0;
        for (int i = 0; i < n; ++i)
            c += bands[(size_t) i] * std::cos (juce::MathConstants<double>::pi * k * (i + 0.5) / n);
        *out++ = (float) (c * std::sqrt (2.0 / n));
    }
}

constexpr float shapeLowHz = 50.0f, shapeHighHz = 16000.0f, shapePerOctave = 3.0f;
constexpr float tuningLowHz = 40.0f, tuningHighHz = 1280.0f;

// Spectra of Hann-windowed frames (magnitudes only: a phase vocoder's phases would cost an
// arctangent per bin and tell nothing here), summed per region. Brightness (centroid, rolloff)
// is left out: it moves with how hard a drum is hit more than it tells drums apart.
class SpectralAnalysers
{
public:
    SpectralAnalysers (int windowSize, double sampleRate)
        : window (windowSize), longWindow (nextPowerOfTwo ((int) (0.17 * sampleRate))), hann ((size_t) windowSize),
          shapeBands (window / 2 + 1, (float) (sampleRate / window), shapeLowHz, shapeHighHz, shapePerOctave),
          attackLowBands (window / 2 + 1, (float) (sampleRate / window), tuningLowHz, tuningHighHz, 4.0f),
          tuningBands (longWindow / 2 + 1, (float) (sampleRate / longWindow), tuningLowHz, tuningHighHz, 6.0f)
    {
        for (size_t i = 0; i < hann.size(); ++i)
            hann[i] = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) i / (float) window);
        longHann.resize ((size_t) longWindow);
        for (size_t i = 0; i < longHann.size(); ++i)
            longHann[i] = 0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) i / (float) longWindow);
        const std::lock_guard<std::mutex> guard (aubioLock());
        fft.reset (new_aubio_fft ((uint_t) window));
        mfcc.reset (new_aubio_mfcc ((uint_t) window, mfccFilters, mfccCoefficients, (uint_t) sampleRate));
        frame.reset (new_fvec ((uint_t) window));
        complexSpectrum.reset (new_fvec ((uint_t) window));
        coefficients.reset (new_fvec (mfccCoefficients));
        spectrum.reset (new_cvec ((uint_t) window));
        longFft.reset (new_aubio_fft ((uint_t) longWindow));
        longFrame.reset (new_fvec ((uint_t) longWindow));
        longComplex.reset (new_fvec ((uint_t) longWindow));
        longSpectrum.reset (new_cvec ((uint_t) longWindow));
    }

    bool isValid() const
    {
        return fft && mfcc && frame && complexSpectrum && coefficients && spectrum && longFft && longFrame && longComplex && longSpectrum;
    }

    int bins() const { return (int) spectrum->length; }

    // Adds the frame's magnitude spectrum to `sum`.
    void analyse (const float* samples, int count, std::vector<float>& sum)
    {
        auto* data = fvec_get_data (frame.get());
        std::fill_n (data, window, 0.0f);
        for (int i = 0; i < count; ++i)
            data[i] = samples[i] * hann[(size_t) i];
        aubio_fft_do_complex (fft.get(), frame.get(), complexSpectrum.get());
        aubio_fft_get_norm (complexSpectrum.get(), spectrum.get());
        const auto* norm = cvec_norm_get_data (spectrum.get());
        for (size_t i = 0; i < sum.size(); ++i)
            sum[i] += norm[i];
    }

    // MFCCs of a summed magnitude spectrum: its shape, whatever its level, in c1 and up.
    std::array<float, mfccCoefficients> cepstrum (const std::vector<float>& sum)
    {
        std::copy (sum.begin(), sum.end(), cvec_norm_get_data (spectrum.get()));
        aubio_mfcc_do (mfcc.get(), spectrum.get(), coefficients.get());
        std::array<float, mfccCoefficients> c {};
        std::copy_n (fvec_get_data (coefficients.get()), mfccCoefficients, c.begin());
        return c;
    }

    // The magnitude spectrum of up to a sixth of a second from `samples`, Hann-windowed: fine
    // enough below 1 kHz to hear a drum's tuning, which a 20 ms frame's 40 Hz bins cannot.
    std::vector<float> longSpectrumOf (const float* samples, int count)
    {
        count = std::min (count, longWindow);
        auto* data = fvec_get_data (longFrame.get());
        std::fill_n (data, longWindow, 0.0f);
        if (count == longWindow) // the usual case: a window made once
            for (int i = 0; i < count; ++i)
                data[i] = samples[i] * longHann[(size_t) i];
        else
            for (int i = 0; i < count; ++i)
                data[i] = samples[i] * (0.5f - 0.5f * std::cos (2.0f * juce::MathConstants<float>::pi * (float) i / (float) count));
        aubio_fft_do_complex (longFft.get(), longFrame.get(), longComplex.get());
        aubio_fft_get_norm (longComplex.get(), longSpectrum.get());
        const auto* norm = cvec_norm_get_data (longSpectrum.get());
        return std::vector<float> (norm, norm + longWindow / 2 + 1);
    }

    const OctaveBands& shape() const      { return shapeBands; }
    const OctaveBands& attackLow() const  { return attackLowBands; }
    const OctaveBands& tuning() const     { return tuningBands; }

private:
    int window, longWindow;
    std::vector<float> hann, longHann;
    OctaveBands shapeBands, attackLowBands, tuningBands;
    Fft fft, longFft;
    Mfcc mfcc;
    FVec frame, complexSpectrum, coefficients, longFrame, longComplex;
    CVec spectrum, longSpectrum;
};

int firstAbove (const std::vector<float>& x, float level)
{
    for (size_t i = 0; i < x.size(); ++i)
        if (std::abs (x[i]) >= level)
            return (int) i;
    return 0;
}

// Seconds from the envelope's peak until it first falls `db` under it (the end if it never does).
float decaySeconds (const std::vector<float>& env, int block, double sampleRate, float db)
{
    const int peak = indexOfMax (env);
    const float level = env[(size_t) peak] * decibelsToGain (-db);
    int i = peak;
    while (i + 1 < (int) env.size() && env[(size_t) i] > level)
        ++i;
    return (float) ((i - peak) * block / sampleRate);
}

float frameEnergy (const float* x, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += x[i] * x[i];
    return sum;
}

// Spectral flatness (geometric over arithmetic mean of the power, natural log) of a summed
// magnitude spectrum above ~40 Hz: near 0 for noise (a snare's wires), far under for a ringing
// tone (a rim shot, a bell).
float logFlatness (const std::vector<float>& magnitudes, float binHz)
{
    const size_t first = std::max<size_t> (1, (size_t) (40.0f / binHz));
    float peak = 0.0f;
    for (size_t i = first; i < magnitudes.size(); ++i)
        peak = std::max (peak, magnitudes[i]);
    if (peak <= 0.0f || first >= magnitudes.size())
        return 0.0f;
    const float floor = peak * peak * 1.0e-8f;
    double logSum = 0.0, sum = 0.0;
    for (size_t i = first; i < magnitudes.size(); ++i)
    {
        const float p = magnitudes[i] * magnitudes[i] + floor;
        logSum += std::log (p);
        sum += p;
    }
    const double count = (double) (magnitudes.size() - first);
    return (float) (logSum / count - std::log (sum / count));
}

// Where the power under `topHz` centres, in octaves from 100 Hz: the tuning of a drum's body,
// which the mel envelope's few low bands blur (a low and a high tom).
float lowCentroid (const std::vector<float>& magnitudes, float binHz, float topHz)
{
    const size_t first = std::max<size_t> (1, (size_t) (30.0f / binHz));
    const size_t last = std::min (magnitudes.size(), (size_t) (topHz / binHz) + 1);
    double weighted = 0.0, sum = 0.0;
    for (size_t i = first; i < last; ++i)
    {
        const double p = (double) magnitudes[i] * magnitudes[i];
        weighted += p * (double) i;
        sum += p;
    }
    return sum > 0.0 ? (float) std::log2 (weighted / sum * binHz / 100.0) : 0.0f;
}
} // namespace

TimbreFeatures describeTimbre (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    TimbreFeatures features {};
    if (sampleRate <= 0.0 || audio.getNumSamples() == 0)
        return features;
    auto mono = monoMix (audio);
    const float peak = std::abs (*std::max_element (mono.begin(), mono.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    if (peak < 1.0e-6f)
        return features;
    // The level of a hit says nothing of its sound: every measure below sees it at full scale.
    for (auto& s : mono)
        s /= peak;

    const int window = nextPowerOfTwo ((int) (0.02 * sampleRate)); // 1024 at 44.1/48 kHz
    const int hopSize = window / 2;
    auto* analysers = cachedAnalyser<SpectralAnalysers> (window, sampleRate);
    if (analysers == nullptr)
        return features;

    // Frames from just before the onset, for timbreSeconds at most; quiet ones are left out.
    const int onset = std::max (0, firstAbove (mono, 0.1f) - hopSize);
    const int end = std::min ((int) mono.size(), onset + (int) (timbreSeconds * sampleRate));
    std::vector<int> starts;
    std::vector<float> energies;
    for (int pos = onset; pos < end; pos += hopSize)
    {
        starts.push_back (pos);
        energies.push_back (frameEnergy (mono.data() + pos, std::min (window, end - pos)));
    }
    const float minEnergy = *std::max_element (energies.begin(), energies.end()) * std::pow (10.0f, -timbreRangeDb / 10.0f);
    const auto attackFrames = (size_t) std::ceil (attackSeconds * sampleRate / hopSize) + 1;

    std::vector<float> attackSpectrum ((size_t) analysers->bins()), bodySpectrum ((size_t) analysers->bins());
    bool anyBody = false;
    for (size_t f = 0; f < starts.size(); ++f)
    {
        if (energies[f] < minEnergy)
            continue;
        const bool inAttack = f < attackFrames;
        analysers->analyse (mono.data() + starts[f], std::min (window, end - starts[f]), inAttack ? attackSpectrum : bodySpectrum);
        anyBody = anyBody || ! inAttack;
    }
    if (! anyBody)
        bodySpectrum = attackSpectrum;
    const auto attackCepstrum = analysers->cepstrum (attackSpectrum);
    const auto bodyCepstrum = analysers->cepstrum (bodySpectrum);
    float attackEnergy = 0.0f, bodyEnergy = 0.0f;
    for (size_t f = 0; f < energies.size(); ++f)
        (f < attackFrames ? attackEnergy : bodyEnergy) += energies[f];

    const int block = std::max (1, (int) (envelopeSeconds * sampleRate));
    const auto env = monoEnvelope (mono, block);
    const float binHz = (float) (sampleRate / window);

    size_t n = 0;
    for (int c = 1; c <= cepstrumKept; ++c)
        features[n++] = attackCepstrum[(size_t) c];
    for (int c = 1; c <= cepstrumKept; ++c)
        features[n++] = bodyCepstrum[(size_t) c];
    features[n++] = logFlatness (attackSpectrum, binHz);
    features[n++] = logFlatness (bodySpectrum, binHz);
    features[n++] = std::log10 (std::max (0.005f, decaySeconds (env, block, sampleRate, 10.0f)));
    features[n++] = std::log10 (std::max (0.005f, decaySeconds (env, block, sampleRate, 20.0f)));
    features[n++] = std::log10 (std::max (0.005f, decaySeconds (env, block, sampleRate, 30.0f)));
    features[n++] = 0.5f * std::log10 (std::max (1.0e-6f, bodyEnergy) / std::max (1.0e-6f, attackEnergy));
    features[n++] = std::log10 (std::max (1.0e-4f, rms (mono.data() + onset, end - onset)));
    features[n++] = lowCentroid (bodySpectrum, binHz, 600.0f);
    features[n++] = lowCentroid (attackSpectrum, binHz, 600.0f);
    // rise time in ms, on a 1 ms envelope: a rim shot cracks at once, a snare's wires follow
    const int fineBlock = std::max (1, (int) (0.001 * sampleRate));
    const auto fineEnv = monoEnvelope (std::vector<float> (mono.begin() + onset, mono.begin() + end), fineBlock);
    const int fineFirst = firstAbove (fineEnv, 0.1f * fineEnv[(size_t) indexOfMax (fineEnv)]);
    features[n++] = std::log10 (1.0f + (float) (indexOfMax (fineEnv) - fineFirst));

    float* out = features.data() + n;
    const int bodyStart = std::min ((int) mono.size(), onset + (int) (attackSeconds * sampleRate));
    const auto bodyLong = analysers->longSpectrumOf (mono.data() + bodyStart, (int) mono.size() - bodyStart);
    appendShape (analysers->tuning().logEnergies (bodyLong), 1, 8, false, out);
    appendShape (analysers->shape().logEnergies (bodySpectrum), 2, 12, true, out);
    appendShape (analysers->shape().logEnergies (attackSpectrum), 2, 12, true, out);
    appendShape (analysers->attackLow().logEnergies (attackSpectrum), 1, 6, false, out);
    n = (size_t) (out - features.data());

    for (size_t i = 0; i < features.size(); ++i)
        features[i] /= typicalSpread[i];
    jassert (n == (size_t) timbreFeatureCount);
    return features;
}
} // namespace ventora
