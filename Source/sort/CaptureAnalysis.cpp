#include "sort/CaptureAnalysis.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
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
using PhaseVocoder = std::unique_ptr<aubio_pvoc_t, LockedDelete<aubio_pvoc_t, del_aubio_pvoc>>;
using Mfcc = std::unique_ptr<aubio_mfcc_t, LockedDelete<aubio_mfcc_t, del_aubio_mfcc>>;
using SpecDesc = std::unique_ptr<aubio_specdesc_t, LockedDelete<aubio_specdesc_t, del_aubio_specdesc>>;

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
std::vector<float> levelEnvelope (const std::vector<float>& x, int block)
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
constexpr int maxPitchWindows = 16;           // caps the cost of long captures
constexpr float confidentFrame = 0.7f;        // yinfft's confidence for a frame to count
constexpr float minPitchedConfidence = 0.75f; // median over the windows
constexpr float agreeingSemitones = 0.4f;
constexpr float minAgreement = 0.6f;          // weight share of frames on the median pitch

struct PitchFrame
{
    float midi, confidence, weight;
};

struct SteadyPart
{
    int start = 0, end = 0; // samples
};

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

// Window starts spread evenly over the steady part, at most maxPitchWindows of them; a steady
// part shorter than one window is read from its start, as far as the capture allows.
std::vector<int> pitchWindowStarts (SteadyPart part, int window, int totalSamples)
{
    std::vector<int> starts;
    if (totalSamples < window)
        return starts;
    const int first = std::min (part.start, totalSamples - window);
    const int lastStart = std::max (first, part.end - window);
    const int count = std::clamp ((lastStart - first) / (window / 2) + 1, 1, maxPitchWindows);
    for (int i = 0; i < count; ++i)
        starts.push_back (count == 1 ? first : first + (int) ((int64_t) (lastStart - first) * i / (count - 1)));
    return starts;
}

float weightedMedian (std::vector<PitchFrame> frames)
{
    std::sort (frames.begin(), frames.end(), [] (const PitchFrame& a, const PitchFrame& b) { return a.midi < b.midi; });
    const float total = std::accumulate (frames.begin(), frames.end(), 0.0f, [] (float s, const PitchFrame& f) { return s + f.weight; });
    float sum = 0.0f;
    for (const auto& f : frames)
    {
        sum += f.weight;
        if (sum >= 0.5f * total)
            return f.midi;
    }
    return frames.back().midi;
}

float median (std::vector<float> v)
{
    if (v.empty())
        return 0.0f;
    const auto mid = v.begin() + (std::ptrdiff_t) (v.size() / 2);
    std::nth_element (v.begin(), mid, v.end());
    return *mid;
}

std::vector<PitchFrame> trackPitch (const std::vector<float>& mono, const std::vector<int>& starts, int window,
                                    double sampleRate, std::vector<float>& confidences)
{
    Pitch pitch;
    FVec in, out;
    {
        const std::lock_guard<std::mutex> guard (aubioLock());
        // hop == window: each call reads a whole window, so windows need not be contiguous
        pitch.reset (new_aubio_pitch ("yinfft", (uint_t) window, (uint_t) window, (uint_t) sampleRate));
        in.reset (new_fvec ((uint_t) window));
        out.reset (new_fvec (1));
    }
    std::vector<PitchFrame> frames;
    if (pitch == nullptr || in == nullptr || out == nullptr)
        return frames;
    aubio_pitch_set_unit (pitch.get(), "midi");
    aubio_pitch_set_silence (pitch.get(), -70.0f);
    for (const int start : starts)
    {
        std::copy_n (mono.begin() + start, window, fvec_get_data (in.get()));
        aubio_pitch_do (pitch.get(), in.get(), out.get());
        const float midi = fvec_get_sample (out.get(), 0);
        const float confidence = aubio_pitch_get_confidence (pitch.get());
        confidences.push_back (confidence);
        if (confidence < confidentFrame || ! (midi > 0.0f))
            continue;
        double energy = 0.0;
        for (int i = 0; i < window; ++i)
            energy += (double) mono[(size_t) (start + i)] * mono[(size_t) (start + i)];
        frames.push_back ({ midi, confidence, (float) std::sqrt (energy / window) * confidence });
    }
    return frames;
}

// The frames that agree with the weighted median, averaged; none when too few agree.
bool settlePitch (const std::vector<PitchFrame>& frames, float& midi)
{
    if (frames.empty())
        return false;
    const float centre = weightedMedian (frames);
    float total = 0.0f, agreeing = 0.0f, sum = 0.0f;
    for (const auto& f : frames)
    {
        total += f.weight;
        if (std::abs (f.midi - centre) <= agreeingSemitones)
        {
            agreeing += f.weight;
            sum += f.weight * f.midi;
        }
    }
    if (agreeing < minAgreement * total || agreeing <= 0.0f)
        return false;
    midi = sum / agreeing;
    return true;
}
} // namespace

PitchEstimate estimatePitch (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    PitchEstimate result;
    if (sampleRate <= 0.0 || audio.getNumSamples() == 0)
        return result;
    const auto mono = monoMix (audio);
    const int block = std::max (1, (int) (envelopeSeconds * sampleRate));
    const auto env = levelEnvelope (mono, block);
    if (env[(size_t) indexOfMax (env)] < 1.0e-5f) // silence
        return result;

    // ~85 ms at 44.1/48 kHz: two periods of the lowest bass string
    const int window = nextPowerOfTwo ((int) (0.08 * sampleRate));
    auto part = findSteadyPart (env, block, (int) mono.size());
    part.start = std::min (part.end, part.start + (int) (attackSkipSeconds * sampleRate));
    const auto starts = pitchWindowStarts (part, window, (int) mono.size());
    if (starts.empty())
        return result;

    std::vector<float> confidences;
    const auto frames = trackPitch (mono, starts, window, sampleRate, confidences);
    result.confidence = median (confidences);
    float midi = 0.0f;
    if (result.confidence < minPitchedConfidence || ! settlePitch (frames, midi))
        return result;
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
constexpr float attackSeconds = 0.05f;
constexpr float timbreSeconds = 0.8f;  // longer tails add cost and little to tell sounds apart
constexpr float timbreRangeDb = 45.0f; // frames this far under the loudest are left out

struct SpectralFrame
{
    std::array<float, mfccCoefficients> mfcc {};
    float centroid = 0.0f, spread = 0.0f, rolloff = 0.0f, energy = 0.0f;
};

struct SpectralAnalysers
{
    PhaseVocoder pvoc;
    Mfcc mfcc;
    SpecDesc centroid, spread, rolloff;
    FVec hop, coefficients, descriptor;
    CVec spectrum;

    SpectralAnalysers (int window, int hopSize, double sampleRate)
    {
        const std::lock_guard<std::mutex> guard (aubioLock());
        pvoc.reset (new_aubio_pvoc ((uint_t) window, (uint_t) hopSize));
        mfcc.reset (new_aubio_mfcc ((uint_t) window, mfccFilters, mfccCoefficients, (uint_t) sampleRate));
        centroid.reset (new_aubio_specdesc ("centroid", (uint_t) window));
        spread.reset (new_aubio_specdesc ("spread", (uint_t) window));
        rolloff.reset (new_aubio_specdesc ("rolloff", (uint_t) window));
        hop.reset (new_fvec ((uint_t) hopSize));
        coefficients.reset (new_fvec (mfccCoefficients));
        descriptor.reset (new_fvec (1));
        spectrum.reset (new_cvec ((uint_t) window));
    }

    bool isValid() const
    {
        return pvoc && mfcc && centroid && spread && rolloff && hop && coefficients && descriptor && spectrum;
    }

    float describe (aubio_specdesc_t* d)
    {
        aubio_specdesc_do (d, spectrum.get(), descriptor.get());
        return fvec_get_sample (descriptor.get(), 0);
    }

    SpectralFrame analyse (const float* samples, int count)
    {
        auto* data = fvec_get_data (hop.get());
        std::fill_n (data, hop->length, 0.0f);
        std::copy_n (samples, count, data);
        aubio_pvoc_do (pvoc.get(), hop.get(), spectrum.get());
        SpectralFrame f;
        const auto* norm = cvec_norm_get_data (spectrum.get());
        for (uint_t i = 0; i < spectrum->length; ++i)
            f.energy += norm[i] * norm[i];
        aubio_mfcc_do (mfcc.get(), spectrum.get(), coefficients.get());
        std::copy_n (fvec_get_data (coefficients.get()), mfccCoefficients, f.mfcc.begin());
        f.centroid = describe (centroid.get());
        f.spread = describe (spread.get());
        f.rolloff = describe (rolloff.get());
        return f;
    }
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

// Energy-weighted means of the frames in [from, to).
struct FrameAverage
{
    std::array<float, mfccCoefficients> mfcc {};
    float centroid = 0.0f, spread = 0.0f, rolloff = 0.0f, energy = 0.0f;
};

FrameAverage averageFrames (const std::vector<SpectralFrame>& frames, size_t from, size_t to, float minEnergy)
{
    FrameAverage a;
    for (size_t i = from; i < std::min (to, frames.size()); ++i)
    {
        const auto& f = frames[i];
        if (f.energy < minEnergy)
            continue;
        const float w = std::sqrt (f.energy);
        for (int c = 0; c < mfccCoefficients; ++c)
            a.mfcc[(size_t) c] += w * f.mfcc[(size_t) c];
        a.centroid += w * f.centroid;
        a.spread += w * f.spread;
        a.rolloff += w * f.rolloff;
        a.energy += w;
    }
    if (a.energy > 0.0f)
    {
        for (auto& c : a.mfcc)
            c /= a.energy;
        a.centroid /= a.energy;
        a.spread /= a.energy;
        a.rolloff /= a.energy;
    }
    return a;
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
    SpectralAnalysers analysers (window, hopSize, sampleRate);
    if (! analysers.isValid())
        return features;

    const int onset = std::max (0, firstAbove (mono, 0.1f) - hopSize);
    const int end = std::min ((int) mono.size(), onset + (int) (timbreSeconds * sampleRate));
    std::vector<SpectralFrame> frames;
    for (int pos = onset; pos < end; pos += hopSize)
        frames.push_back (analysers.analyse (mono.data() + pos, std::min (hopSize, end - pos)));
    if (frames.empty())
        return features;

    float loudest = 0.0f;
    for (const auto& f : frames)
        loudest = std::max (loudest, f.energy);
    const float minEnergy = loudest * std::pow (10.0f, -timbreRangeDb / 10.0f);
    const auto attackFrames = (size_t) std::max (1, (int) std::ceil (attackSeconds * sampleRate / hopSize)) + 1;
    const auto attack = averageFrames (frames, 0, attackFrames, minEnergy);
    const auto body = averageFrames (frames, attackFrames, frames.size(), minEnergy);
    const auto whole = averageFrames (frames, 0, frames.size(), minEnergy);

    const int block = std::max (1, (int) (envelopeSeconds * sampleRate));
    const auto env = levelEnvelope (mono, block);
    const float binHz = (float) (sampleRate / window);

    size_t n = 0;
    for (int c = 1; c <= 8; ++c)
        features[n++] = attack.mfcc[(size_t) c];
    for (int c = 1; c <= 8; ++c)
        features[n++] = body.energy > 0.0f ? body.mfcc[(size_t) c] : attack.mfcc[(size_t) c];
    features[n++] = std::log2 (std::max (1.0f, attack.centroid * binHz) / 1000.0f);
    features[n++] = std::log2 (std::max (1.0f, body.centroid * binHz) / 1000.0f);
    features[n++] = std::log2 (std::max (1.0f, std::sqrt (std::max (0.0f, whole.spread)) * binHz) / 1000.0f);
    features[n++] = std::log2 (std::max (1.0f, whole.rolloff * binHz) / 1000.0f);
    features[n++] = std::log10 (std::max (0.005f, decaySeconds (env, block, sampleRate, 10.0f)));
    features[n++] = std::log10 (std::max (0.005f, decaySeconds (env, block, sampleRate, 30.0f)));
    features[n++] = 0.5f * std::log10 (std::max (1.0e-6f, body.energy) / std::max (1.0e-6f, attack.energy));
    features[n++] = std::log10 (std::max (1.0e-4f, (float) std::sqrt (std::inner_product (mono.begin() + onset, mono.begin() + end, mono.begin() + onset, 0.0) / std::max (1, end - onset))));
    jassert (n == (size_t) timbreFeatureCount);
    return features;
}
} // namespace ventora
