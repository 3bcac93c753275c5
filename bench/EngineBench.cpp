// The audio callback, the block that finishes a full capture, the deal and the preview
// hand-over, all through the real processor at 48 kHz stereo.

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace
{
using Processor = OstrelautosamplerAudioProcessor;

// Room noise at about -46 dBFS: above the silence level, below the onset level.
juce::AudioBuffer<float> quietInput (int numSamples)
{
    juce::AudioBuffer<float> signal (bench::numChannels, numSamples);
    bench::Noise noise;
    for (int ch = 0; ch < bench::numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            signal.setSample (ch, i, 0.005f * noise.next());
    return signal;
}

// About 12 s of playing that exercises every path of the detector: a hit that ends on
// silence, hits that retrigger on a rise, one that retriggers after a gap, a long note
// and a fast roll; 13 captures per pass. The length is a multiple of every block size.
juce::AudioBuffer<float> hitStream()
{
    const int length = 563 * 1024;
    juce::AudioBuffer<float> signal (bench::numChannels, length);
    bench::Noise noise;
    for (int ch = 0; ch < bench::numChannels; ++ch)
        for (int i = 0; i < length; ++i)
            signal.setSample (ch, i, 1.0e-4f * noise.next());

    struct Hit { double t; float gain; double decay, hz; };
    const Hit hits[] = {
        { 0.20, 0.80f, 0.080, 220.0 },
        { 1.50, 0.30f, 0.080, 330.0 }, { 1.65, 0.90f, 0.080, 220.0 }, { 1.80, 0.60f, 0.080, 262.0 },
        { 3.00, 0.50f, 0.020, 392.0 }, { 3.20, 0.40f, 0.060, 330.0 },
        { 5.00, 0.70f, 0.400, 196.0 },
    };
    for (const auto& h : hits)
        bench::addHit (signal, h.t, h.gain, h.decay, h.hz);

    const float rollGains[] = { 0.30f, 0.50f, 0.35f, 0.60f, 0.45f, 0.70f };
    for (int k = 0; k < 6; ++k)
        bench::addHit (signal, 8.0 + 0.12 * k, rollGains[k], 0.05, 247.0);
    return signal;
}

const juce::AudioBuffer<float>& sharedHitStream()
{
    static const auto signal = hitStream();
    return signal;
}

const juce::AudioBuffer<float>& sharedQuietInput()
{
    static const auto signal = quietInput (563 * 1024);
    return signal;
}

// Points `block` at the next blockSize samples of `source`, wrapping at its end; true on wrap.
bool nextBlock (juce::AudioBuffer<float>& block, const juce::AudioBuffer<float>& source, int& pos, int blockSize)
{
    float* channels[bench::numChannels];
    for (int ch = 0; ch < bench::numChannels; ++ch)
        channels[ch] = const_cast<float*> (source.getReadPointer (ch, pos));
    block.setDataToReferTo (channels, bench::numChannels, blockSize);
    pos += blockSize;
    if (pos + blockSize > source.getNumSamples())
    {
        pos = 0;
        return true;
    }
    return false;
}

void setBlockCounters (benchmark::State& state, int blockSize)
{
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["block_period_us"] = 1.0e6 * blockSize / bench::sampleRate;
}

enum class InputState { notListening, armedQuiet, hits };

void processBlockIn (benchmark::State& state, InputState mode)
{
    const int blockSize = (int) state.range (0);
    Processor processor;
    bench::prepare (processor, blockSize);
    processor.setListening (mode != InputState::notListening);

    const auto& source = mode == InputState::hits ? sharedHitStream() : sharedQuietInput();
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    int pos = 0;
    int captures = 0;

    for (auto _ : state)
    {
        const bool wrapped = nextBlock (block, source, pos, blockSize);
        processor.processBlock (block, midi);
        benchmark::DoNotOptimize (block.getReadPointer (0));

        if (wrapped && mode == InputState::hits)
        {
            // Keep the grid from filling, which would stop listening; the clear and the
            // detector reset it asks for run outside the timing.
            state.PauseTiming();
            captures = std::max (captures, processor.getNumCaptures());
            if (processor.getNumCaptures() > 40)
            {
                processor.clearAllCaptures();
                juce::AudioBuffer<float> silence (bench::numChannels, blockSize);
                silence.clear();
                processor.processBlock (silence, midi);
            }
            state.ResumeTiming();
        }
    }

    if (mode == InputState::hits && captures == 0 && state.iterations() > source.getNumSamples() / blockSize)
        state.SkipWithError ("the hit stream produced no captures");
    if (mode == InputState::armedQuiet && processor.getNumCaptures() != 0)
        state.SkipWithError ("quiet input started a capture");
    setBlockCounters (state, blockSize);
}

void BM_ProcessBlock_NotListening (benchmark::State& state) { processBlockIn (state, InputState::notListening); }
void BM_ProcessBlock_ArmedQuiet (benchmark::State& state)   { processBlockIn (state, InputState::armedQuiet); }
void BM_ProcessBlock_Hits (benchmark::State& state)         { processBlockIn (state, InputState::hits); }

// The cheapest callback there is: copy the same stereo block, input to output.
void BM_CopyBlock (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    const auto& source = sharedHitStream();
    juce::AudioBuffer<float> out (bench::numChannels, blockSize);
    int pos = 0;
    for (auto _ : state)
    {
        for (int ch = 0; ch < bench::numChannels; ++ch)
            juce::FloatVectorOperations::copy (out.getWritePointer (ch), source.getReadPointer (ch, pos), blockSize);
        benchmark::ClobberMemory();
        pos += blockSize;
        if (pos + blockSize > source.getNumSamples())
            pos = 0;
    }
    setBlockCounters (state, blockSize);
}

#define VENTORA_BLOCK_SIZES Arg (64)->Arg (256)->Arg (1024)
BENCHMARK (BM_CopyBlock)->VENTORA_BLOCK_SIZES;
BENCHMARK (BM_ProcessBlock_NotListening)->VENTORA_BLOCK_SIZES;
BENCHMARK (BM_ProcessBlock_ArmedQuiet)->VENTORA_BLOCK_SIZES;
BENCHMARK (BM_ProcessBlock_Hits)->VENTORA_BLOCK_SIZES;

//==============================================================================
// The worst block: the one in which a 5 s stereo capture fills and is finished. The audio
// thread decides whether it is kept and hands the recording to the worker; the copy, the
// measuring and the store happen there. Timed alone, with manual timing, at 64 samples.
// Arg 0: the store keeps growing, as in a session. Arg 1: the store is cleared first.
// Arg 2: as 0, with every capture journaled to disk by the journal's thread meanwhile.
void BM_WorstBlock_FinishFiveSecondCapture (benchmark::State& state)
{
    constexpr int blockSize = 64;
    const bool clearFirst = state.range (0) == 1;

    Processor processor;
    bench::prepare (processor, blockSize);
    const auto journalRoot = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ventora-worst-block-journal");
    if (state.range (0) == 2)
        processor.enableJournal (journalRoot);
    processor.setListening (true);

    // A tone from the first frame of block 0; the capture starts with the pre-roll, so it
    // fills on tone frame (capacity - preRoll - 1). Everything after that frame is silence.
    const auto lengths = processor.getDerivedLengths();
    const int fillFrame = lengths.captureCapacity - lengths.preRollLength - 1;
    const int finishingBlock = fillFrame / blockSize;
    juce::AudioBuffer<float> tone (bench::numChannels, (finishingBlock + 1) * blockSize);
    tone.clear();
    const double w = 2.0 * 3.14159265358979323846 * 440.0 / bench::sampleRate;
    for (int i = 0; i <= fillFrame; ++i)
        for (int ch = 0; ch < bench::numChannels; ++ch)
            tone.setSample (ch, i, 0.5f * (float) std::cos (w * i + 0.2 * ch));

    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    std::vector<double> micros;
    micros.reserve (4096);

    for (auto _ : state)
    {
        if (clearFirst || processor.getNumCaptures() >= Processor::maxCaptures - 1)
            processor.clearAllCaptures();
        processor.setListening (true);
        const int before = processor.getNumCaptures();

        int pos = 0;
        for (int b = 0; b < finishingBlock; ++b)
        {
            nextBlock (block, tone, pos, blockSize);
            processor.processBlock (block, midi);
        }
        nextBlock (block, tone, pos, blockSize);

        const auto start = std::chrono::steady_clock::now();
        processor.processBlock (block, midi);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

        state.SetIterationTime (seconds);
        micros.push_back (seconds * 1.0e6);
        processor.waitForPendingCaptures();
        if (processor.isCapturing() || processor.getNumCaptures() != before + 1)
        {
            state.SkipWithError ("the timed block did not finish exactly one capture");
            break;
        }
    }

    if (! micros.empty())
    {
        std::sort (micros.begin(), micros.end());
        state.counters["min_us"] = micros.front();
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min (micros.size() - 1, micros.size() * 99 / 100)];
        state.counters["max_us"] = micros.back();
    }
    state.counters["block_period_us"] = 1.0e6 * blockSize / bench::sampleRate;
    processor.discardJournal();
    journalRoot.deleteRecursively();
}
// A fixed count: the timed block is short, the untimed 5 s before it are not.
BENCHMARK (BM_WorstBlock_FinishFiveSecondCapture)->Arg (0)->Arg (1)->Arg (2)->Iterations (300)->UseManualTime()->Unit (benchmark::kMicrosecond);

//==============================================================================
// The audio thread's waits on locks while the message thread works as hard as a user can:
// 60-cell exports, previews of 5 s cells, clears and their undos. The audio thread plays
// the hit stream in 64-sample blocks, with a preview running, on its own thread; the
// processor's lock timing (compiled into benchmark builds) records its longest wait.
void BM_AudioThreadLockWait_DuringExportPreviewClear (benchmark::State& state)
{
    constexpr int blockSize = 64;
    Processor processor;
    bench::prepare (processor, blockSize);
    bench::storeFiveSecondCaptures (processor, Processor::maxCaptures);
    if (processor.getNumCaptures() != Processor::maxCaptures)
    {
        state.SkipWithError ("set-up did not store 60 captures");
        return;
    }
    const auto folder = juce::File::createTempFile ("ventora-lockwait");
    double longest = 0.0, longestBlock = 0.0;
    long long acquisitions = 0, refusals = 0;

    for (auto _ : state)
    {
        std::atomic<bool> stop { false };
        std::atomic<double> longestBlockUs { 0.0 };
        Processor::takeLockWaitStats();
        std::thread audio ([&]
        {
            // Real-time priority where the system grants it, as an audio device's thread has.
            sched_param param {};
            param.sched_priority = sched_get_priority_min (SCHED_FIFO);
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
            const auto& source = sharedHitStream();
            juce::AudioBuffer<float> block;
            juce::MidiBuffer midi;
            // Paced like a device: one block per period, sleeping in between.
            const auto period = std::chrono::nanoseconds ((long long) (1.0e9 * blockSize / bench::sampleRate));
            auto due = std::chrono::steady_clock::now();
            int pos = 0;
            while (! stop.load())
            {
                nextBlock (block, source, pos, blockSize);
                const auto start = std::chrono::steady_clock::now();
                processor.processBlock (block, midi);
                const double us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
                if (us > longestBlockUs.load())
                    longestBlockUs = us;
                due += period;
                std::this_thread::sleep_until (due);
            }
        });

        juce::String message;
        for (int round = 0; round < 3; ++round)
        {
            for (int i = 0; i < 20; ++i)
                processor.startCellPreview (i % 12, (i / 12) % 5);
            processor.exportSamplesToFolder (folder, "lockwait", message);
            processor.clearAllCaptures();
            processor.startCellPreview (0, 0);
            processor.undoClear();
        }
        stop = true;
        audio.join();

        const auto stats = Processor::takeLockWaitStats();
        longest = std::max (longest, stats.longestMicroseconds);
        longestBlock = std::max (longestBlock, longestBlockUs.load());
        acquisitions += stats.acquisitions;
        refusals += stats.refusals;
    }
    folder.deleteRecursively();
    if (longest < 0.0)
        state.SkipWithError ("built without lock timing (configure with -DVENTORA_BUILD_BENCH=ON)");
    state.counters["longest_wait_us"] = longest;
    state.counters["longest_block_us"] = longestBlock;
    state.counters["acquisitions"] = (double) acquisitions;
    state.counters["refusals"] = (double) refusals;
}
BENCHMARK (BM_AudioThreadLockWait_DuringExportPreviewClear)->Iterations (3)->Unit (benchmark::kMillisecond);

//==============================================================================
// The deal: setMatrixDimensions takes sampleLock and runs rebuildMatrixLocked (and the
// grid-full count) over 60 stored captures, the same work a finished capture triggers.
// Arg 0: captures stored in mixed loudness; arg 1: loudest first, the sort's worst case.
void BM_Deal_SixtyCaptures (benchmark::State& state)
{
    const bool loudestFirst = state.range (0) == 1;
    Processor processor;
    processor.setNonRealtime (true); // the set-up feeds 60 hits at once: let it wait for the worker
    bench::prepare (processor, 512);
    processor.setListening (true);

    constexpr int count = Processor::maxCaptures;
    juce::AudioBuffer<float> take (bench::numChannels, (int) (count * 0.5 * bench::sampleRate));
    take.clear();
    for (int i = 0; i < count; ++i)
    {
        const float gain = loudestFirst ? 0.9f - 0.8f * (float) i / count
                                        : 0.1f + 0.8f * (float) ((i * 37) % count) / count;
        bench::addHit (take, 0.5 * i + 0.05, gain, 0.02, 330.0);
    }
    bench::feed (processor, take, 512);
    if (processor.getNumCaptures() != count)
    {
        state.SkipWithError ("set-up did not store 60 captures");
        return;
    }

    for (auto _ : state)
        processor.setMatrixDimensions (Processor::maxVelocityLayers, Processor::maxRoundRobins);
}
BENCHMARK (BM_Deal_SixtyCaptures)->Arg (0)->Arg (1);

// Auditioning a 5 s stereo cell from the message thread at the capture's own rate: a shared
// reference taken under sampleLock, swapped in under previewLock. Alternates two cells.
void BM_StartCellPreview_FiveSeconds (benchmark::State& state)
{
    Processor processor;
    bench::prepare (processor, 512);
    bench::storeFiveSecondCaptures (processor, 2);
    if (processor.getNumCaptures() != 2)
    {
        state.SkipWithError ("set-up did not store two captures");
        return;
    }
    int row = 0;
    for (auto _ : state)
    {
        if (! processor.startCellPreview (0, row))
            state.SkipWithError ("no preview started");
        row ^= 1;
    }
    state.SetBytesProcessed (state.iterations() * bench::numChannels * 240000 * (int64_t) sizeof (float));
}
BENCHMARK (BM_StartCellPreview_FiveSeconds)->Unit (benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
