// A note run played offline as fast as the processor takes it, answered by a synthetic
// instrument a block and 300 frames later: how much of the run's time is beyond the notes,
// their sounding tails and the gaps, what the audio thread spends per block, and the peak
// memory of 22- and 88-key runs with and without the journal.
#include "BenchSupport.h"
#include "../tests/SyntheticInstrument.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

namespace
{
long statusKilobytes (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::stol (line.substr (std::strlen (field)));
    return -1;
}

long peakResidentKilobytes() { return statusKilobytes ("VmHWM:"); }
long residentKilobytes()     { return statusKilobytes ("VmRSS:"); }

// Linux starts the peak again from the memory resident now, so each run's peak is its own.
void resetPeakResident()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

struct RunFigures
{
    double runSeconds = 0.0, soundingSeconds = 0.0, gapSeconds = 0.0, worstBlockMicroseconds = 0.0, meanBlockMicroseconds = 0.0;
    int captures = 0;
    double startMegabytes = 0.0, peakMegabytes = 0.0;
};

RunFigures playRun (const ventora::RunSettings& settings, double releaseSeconds, bool journal = false)
{
    RunFigures figures;
    const auto journalFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ventora-bench-journal", {}, false);
    resetPeakResident();
    figures.startMegabytes = (double) residentKilobytes() / 1024.0;
    OstrelautosamplerAudioProcessor processor;
    if (journal)
        processor.enableJournal (journalFolder);
    constexpr int blockSize = 256;
    bench::prepare (processor, blockSize);
    processor.startNoteRun (settings);

    SyntheticInstrument instrument;
    instrument.sampleRate = bench::sampleRate;
    instrument.releaseSeconds = releaseSeconds;
    juce::AudioBuffer<float> block (bench::numChannels, blockSize);
    juce::MidiBuffer midi, answer;
    midi.ensureSize (4096);
    answer.ensureSize (4096);
    juce::int64 frames = 0;
    while (processor.isNoteRunActive())
    {
        instrument.render (answer, block, blockSize);
        const auto start = std::chrono::steady_clock::now();
        processor.processBlock (block, midi);
        const auto spent = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        figures.worstBlockMicroseconds = std::max (figures.worstBlockMicroseconds, spent);
        figures.meanBlockMicroseconds += spent;
        answer.swapWith (midi);
        frames += blockSize;
        // Faster than real time, the worker would lag behind and hold the slots; in real time
        // it has each note's length and more.
        processor.waitForPendingCaptures();
    }
    figures.meanBlockMicroseconds /= std::max<double> (1.0, (double) frames / blockSize);
    processor.waitForPendingCaptures();
    figures.runSeconds = (double) frames / bench::sampleRate;

    const auto& take = processor.getKeyedTake();
    for (int key : take.keys())
        for (const auto& cell : take.gridOf (key).cells)
            if (! cell.isEmpty())
            {
                // From the rise out of the floor to the last frame above the end level: without
                // the pre-roll and the fade after it.
                ++figures.captures;
                figures.soundingSeconds += cell.numSamples / cell.sampleRate - 0.005 - 0.02;
            }
    figures.gapSeconds = settings.gapSeconds * (double) (ventora::runSchedule (settings).size() - 1);
    processor.flushJournal();
    figures.peakMegabytes = (double) peakResidentKilobytes() / 1024.0;
    journalFolder.deleteRecursively();
    return figures;
}

ventora::RunSettings pianoRange (int velocities, double noteSeconds, double tailSeconds, double gapSeconds)
{
    ventora::RunSettings s;
    s.lowKey = 21;
    s.highKey = 108;
    s.step = 1;
    s.velocities = ventora::spreadVelocities (velocities);
    s.noteSeconds = noteSeconds;
    s.tailSeconds = tailSeconds;
    s.gapSeconds = gapSeconds;
    return s;
}

void report (benchmark::State& state, const RunFigures& f)
{
    const double beyond = f.runSeconds - f.soundingSeconds - f.gapSeconds;
    state.counters["run_s"] = f.runSeconds;
    state.counters["sounding_s"] = f.soundingSeconds;
    state.counters["beyond_pct"] = 100.0 * beyond / f.runSeconds;
    state.counters["worst_block_us"] = f.worstBlockMicroseconds;
    state.counters["mean_block_us"] = f.meanBlockMicroseconds;
    state.counters["captures"] = f.captures;
    state.counters["start_rss_MB"] = f.startMegabytes;
    state.counters["peak_rss_MB"] = f.peakMegabytes;
    state.counters["run_peak_MB"] = f.peakMegabytes - f.startMegabytes;
}

// Time beyond the sounding notes (onset to last audible frame) and the gaps, for the defaults'
// note, tail and gap (2 s, up to 3 s, 0.5 s) on an instrument whose release lasts 1 s, 12 keys.
void BM_RunTimeBeyondTheNotes (benchmark::State& state)
{
    auto s = pianoRange (2, 2.0, 3.0, 0.5);
    s.highKey = s.lowKey + 11;
    RunFigures f;
    for (auto _ : state)
        f = playRun (s, 1.0);
    report (state, f);
}
BENCHMARK (BM_RunTimeBeyondTheNotes)->Unit (benchmark::kMillisecond)->Iterations (1);

// 22 and 88 keys x 4 velocities of short notes with a gap (50 ms) shorter than the silence
// rule's wait (350 ms), without and with the journal (writing to the temporary folder): the
// peak memory of each run above what was resident before it, and the time that wait adds.
void BM_RunPeakMemory (benchmark::State& state)
{
    auto s = pianoRange (4, 0.25, 0.5, 0.05);
    s.highKey = s.lowKey + (int) state.range (0) - 1;
    RunFigures f;
    for (auto _ : state)
        f = playRun (s, 0.3, state.range (1) != 0);
    report (state, f);
}
BENCHMARK (BM_RunPeakMemory)->ArgNames ({ "keys", "journal" })->Args ({ 22, 0 })->Args ({ 88, 0 })->Args ({ 22, 1 })->Args ({ 88, 1 })
    ->Unit (benchmark::kMillisecond)->Iterations (1);
} // namespace

BENCHMARK_MAIN();
