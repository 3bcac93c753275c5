// What sorting a take by pitch or sound costs the capture worker: pitch and timbre of a struck
// note (1 s and 3 s of stereo at 48 kHz; the goal is 2 ms per second of capture at most), and
// grouping 500 sounds of 8 instruments by timbre (the goal is 50 ms).
#include "BenchSupport.h"
#include "sort/CaptureAnalysis.h"
#include "sort/SoundGroups.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{
constexpr double pi = 3.14159265358979323846;

// A piano-like note at A3: eight partials falling 15 dB/s, a little noise.
juce::AudioBuffer<float> capture (double seconds)
{
    const int length = (int) (seconds * bench::sampleRate);
    juce::AudioBuffer<float> audio (bench::numChannels, length);
    bench::Noise noise;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / bench::sampleRate;
        const double a = std::min (1.0, t / 0.005) * std::pow (10.0, -15.0 * t / 20.0);
        for (int ch = 0; ch < bench::numChannels; ++ch)
        {
            double x = 0.0;
            for (int n = 1; n <= 8; ++n)
                x += std::sin (2.0 * pi * 220.0 * n * t + ch * n) / n;
            audio.setSample (ch, i, (float) (0.3 * a * x) + 0.001f * noise.next());
        }
    }
    return audio;
}

void BM_PitchAndTimbre (benchmark::State& state)
{
    const double seconds = (double) state.range (0);
    const auto audio = capture (seconds);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (ventora::estimatePitch (audio, bench::sampleRate));
        benchmark::DoNotOptimize (ventora::describeTimbre (audio, bench::sampleRate));
    }
}
BENCHMARK (BM_PitchAndTimbre)->ArgName ("seconds")->Arg (1)->Arg (3)->Unit (benchmark::kMillisecond);

// 500 sounds around 8 centres, spread like hits of one drum at different strengths: the drums
// mixed, or played one after another.
std::vector<ventora::TimbreFeatures> sounds (bool inRuns)
{
    std::mt19937 random (1);
    std::normal_distribution<float> centre (0.0f, 6.0f), jitter (0.0f, 1.0f);
    std::vector<ventora::TimbreFeatures> centres (8);
    for (auto& c : centres)
        for (auto& v : c)
            v = centre (random);
    std::vector<ventora::TimbreFeatures> all;
    for (int i = 0; i < 500; ++i)
    {
        auto f = centres[inRuns ? (size_t) i * centres.size() / 500 : (size_t) i % centres.size()];
        for (auto& v : f)
            v += jitter (random);
        all.push_back (f);
    }
    return all;
}

void BM_GroupSounds (benchmark::State& state)
{
    const auto all = sounds (state.range (1) != 0);
    const int requested = (int) state.range (0);
    std::vector<int> labels;
    for (auto _ : state)
    {
        labels = ventora::groupSounds (all, requested);
        benchmark::DoNotOptimize (labels);
    }
    state.counters["groups"] = labels.empty() ? 0 : 1 + *std::max_element (labels.begin(), labels.end());
}
BENCHMARK (BM_GroupSounds)->ArgNames ({ "requested", "inRuns" })->ArgsProduct ({ { 8, 0 }, { 0, 1 } })->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
