// What finding a held note's sustain loop costs the run's worker per capture: 5 s of stereo at
// 48 kHz, a note held 4 s and released over 1 s, for a low, a middle and a high key; a held note
// (strings with vibrato and bow noise) and a decaying one (a piano), which is turned down early.
// The goal is 20 ms a capture at most. Also the crossfade written at the loop's end.
#include "BenchSupport.h"
#include "run/SustainLoop.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double noteOffSeconds = 4.0;

double keyHz (int key)
{
    return 440.0 * std::pow (2.0, (key - 69) / 12.0);
}

// The capture of one note: held, a 5.5 Hz vibrato of 20 cents and noise 30 dB under the tone;
// or struck, falling 10 dB/s. Released over the last second either way.
juce::AudioBuffer<float> capture (int key, bool held)
{
    const int length = (int) (5.0 * bench::sampleRate);
    juce::AudioBuffer<float> audio (bench::numChannels, length);
    bench::Noise noise;
    double phase = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / bench::sampleRate;
        double a = std::min (1.0, t / 0.05) * std::pow (10.0, (held ? 0.0 : -10.0 * t) / 20.0);
        if (t > noteOffSeconds)
            a *= std::pow (10.0, -3.0 * (t - noteOffSeconds));
        for (int ch = 0; ch < bench::numChannels; ++ch)
        {
            const double x = std::sin (phase + ch) + 0.5 * std::sin (2.0 * phase) + 0.25 * std::sin (3.0 * phase + ch);
            audio.setSample (ch, i, (float) (0.3 * a * x) + 0.01f * (float) a * noise.next());
        }
        const double cents = held ? 20.0 * std::sin (2.0 * pi * 5.5 * t) : 0.0;
        phase = std::fmod (phase + 2.0 * pi * keyHz (key) * std::pow (2.0, cents / 1200.0) / bench::sampleRate, 2.0 * pi);
    }
    return audio;
}

void BM_FindSustainLoop (benchmark::State& state)
{
    const int key = (int) state.range (0);
    const bool held = state.range (1) != 0;
    const auto audio = capture (key, held);
    const int noteOff = (int) (noteOffSeconds * bench::sampleRate);
    ventora::SustainLoop loop;
    for (auto _ : state)
    {
        loop = ventora::findSustainLoop (audio, bench::sampleRate, keyHz (key), noteOff);
        benchmark::DoNotOptimize (loop);
    }
    state.counters["loop_s"] = loop.isValid() ? loop.length() / bench::sampleRate : 0.0;
}
BENCHMARK (BM_FindSustainLoop)->ArgNames ({ "key", "held" })
    ->Args ({ 33, 1 })->Args ({ 69, 1 })->Args ({ 93, 1 })->Args ({ 69, 0 })
    ->Unit (benchmark::kMillisecond);

void BM_CrossfadeLoop (benchmark::State& state)
{
    const auto audio = capture (69, true);
    const auto loop = ventora::findSustainLoop (audio, bench::sampleRate, keyHz (69), (int) (noteOffSeconds * bench::sampleRate));
    auto copy = audio;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int ch = 0; ch < bench::numChannels; ++ch)
            copy.copyFrom (ch, 0, audio, ch, 0, audio.getNumSamples());
        state.ResumeTiming();
        benchmark::DoNotOptimize (ventora::crossfadeLoop (copy, loop, ventora::loopCrossfadeLength (loop, bench::sampleRate)));
    }
}
BENCHMARK (BM_CrossfadeLoop)->Unit (benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
