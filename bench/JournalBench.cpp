// The journal: how long a capture takes from its end until it is safe on disk, and how fast
// and in how much memory a session of 60 five-second stereo captures is restored.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); // the framework's loop step
}

namespace
{
using Processor = OstrelautosamplerAudioProcessor;

juce::File scratch (const char* name)
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

// A steady tone for `seconds`, then silence long enough to end its capture.
juce::AudioBuffer<float> toneThenSilence (double seconds, float gain)
{
    const int tone = (int) (seconds * bench::sampleRate);
    juce::AudioBuffer<float> signal (bench::numChannels, tone + (int) (0.5 * bench::sampleRate));
    signal.clear();
    for (int i = 0; i < tone; ++i)
        for (int ch = 0; ch < bench::numChannels; ++ch)
            signal.setSample (ch, i, gain * (float) std::sin (2.0 * 3.14159265358979323846 * 440.0 * i / bench::sampleRate + ch));
    return signal;
}

// From the block that ends a capture until its WAV and its index line are synced to disk.
// Arg: the capture's length in ms.
void BM_Journal_CaptureEndToSafeOnDisk (benchmark::State& state)
{
    const auto root = scratch ("ventora-journal-bench");
    Processor processor;
    bench::prepare (processor, 256);
    processor.enableJournal (root);
    const auto signal = toneThenSilence ((double) state.range (0) / 1000.0, 0.5f);

    juce::AudioBuffer<float> block (bench::numChannels, 256);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        if (processor.getNumCaptures() >= Processor::maxCaptures - 1)
            processor.clearAllCaptures();
        processor.setListening (true);
        const int before = processor.getNumCaptures();
        std::chrono::steady_clock::time_point ended {};
        for (int pos = 0; pos < signal.getNumSamples(); pos += 256)
        {
            const int n = std::min (256, signal.getNumSamples() - pos);
            block.setSize (bench::numChannels, n, false, false, true);
            for (int ch = 0; ch < bench::numChannels; ++ch)
                block.copyFrom (ch, 0, signal, ch, pos, n);
            const bool wasCapturing = processor.isCapturing();
            processor.processBlock (block, midi);
            if (wasCapturing && ! processor.isCapturing())
            {
                ended = std::chrono::steady_clock::now();
                break;
            }
        }
        processor.flushJournal();
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - ended).count());
        if (processor.getNumCaptures() != before + 1 || ! processor.isTakeProtected())
        {
            state.SkipWithError ("the capture was not journaled");
            break;
        }
    }
    root.deleteRecursively();
}
BENCHMARK (BM_Journal_CaptureEndToSafeOnDisk)->Arg (500)->Arg (4900)->Iterations (20)->UseManualTime()->Unit (benchmark::kMillisecond);

// A journal of 60 five-second stereo captures at 48 kHz, written once.
juce::File sixtyCaptureSession()
{
    const auto root = scratch ("ventora-restore-bench");
    {
        ventora::CaptureJournal journal (root, "standalone");
        juce::Random random (3);
        for (int i = 0; i < 60; ++i)
        {
            auto audio = std::make_shared<juce::AudioBuffer<float>> (bench::numChannels, 240000);
            for (int ch = 0; ch < bench::numChannels; ++ch)
                for (int k = 0; k < 240000; ++k)
                    audio->setSample (ch, k, random.nextFloat() - 0.5f);
            journal.addCapture (audio, { {}, i, 0.5f, 0.2f + 0.001f * (float) i, bench::sampleRate, bench::numChannels, 240000 });
            audio.reset();
            journal.flush(); // one buffer alive at a time
        }
    }
    return root.findChildFiles (juce::File::findDirectories, false)[0];
}

long statusKb (const char* key)
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind (key, 0) == 0)
            return std::stol (line.substr (std::strlen (key)));
    return -1;
}

// Restoring a whole grid (the files in the page cache, as after a crash a moment ago): time,
// and the peak memory the restore adds over the audio it holds (the peak resident size is
// reset before each restore).
void BM_Journal_RestoreSixtyFiveSecondCaptures (benchmark::State& state)
{
    const auto session = sixtyCaptureSession();
    const double audioBytes = 60.0 * 240000.0 * bench::numChannels * sizeof (float);
    double worstRatio = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto processor = std::make_unique<Processor>();
        const long before = statusKb ("VmRSS:");
        std::ofstream ("/proc/self/clear_refs") << "5"; // resets the peak resident size
        state.ResumeTiming();

        const auto problems = processor->restoreSession (session, false);

        state.PauseTiming();
        const long peak = statusKb ("VmHWM:");
        worstRatio = std::max (worstRatio, (double) (peak - before) * 1024.0 / audioBytes);
        if (! problems.isEmpty() || processor->getNumCaptures() != 60)
            state.SkipWithError ("the session did not restore whole");
        processor.reset();
        state.ResumeTiming();
    }
    state.counters["peak_over_audio"] = worstRatio;
    state.counters["audio_mib"] = audioBytes / 1048576.0;
    session.getParentDirectory().deleteRecursively();
}
BENCHMARK (BM_Journal_RestoreSixtyFiveSecondCaptures)->Iterations (5)->Unit (benchmark::kMillisecond);

// The app's restore of that grid as its window sees it: the session read on a thread while the
// message loop runs, the take put in place there. The time is the longest single dispatch of
// the loop from the request until the grid holds the take: how late a frame can be.
void BM_Journal_RestoreLongestMessageThreadStall (benchmark::State& state)
{
    const auto session = sixtyCaptureSession();
    const juce::ScopedJuceInitialiser_GUI messageThread; // this thread's message loop
    double totalSeconds = 0.0;
    for (auto _ : state)
    {
        auto processor = std::make_unique<Processor>();
        processor->enableJournal (session.getParentDirectory(), "standalone");
        bool arrived = false;
        const auto started = std::chrono::steady_clock::now();
        processor->restoreSessionInBackground (session, true, [&arrived] (const juce::StringArray&) { arrived = true; });
        double longest = 0.0;
        while (! arrived)
        {
            const auto before = std::chrono::steady_clock::now();
            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            longest = std::max (longest, std::chrono::duration<double> (std::chrono::steady_clock::now() - before).count());
        }
        totalSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime (longest);
        if (processor->getNumCaptures() != 60)
            state.SkipWithError ("the session did not restore whole");
    }
    state.counters["whole_restore_ms"] = 1000.0 * totalSeconds / (double) state.iterations();
    session.getParentDirectory().deleteRecursively();
}
BENCHMARK (BM_Journal_RestoreLongestMessageThreadStall)->Iterations (5)->UseManualTime()->Unit (benchmark::kMillisecond);

// A SAVE of 60 five-second cells, timed until it returns. With a journal (Arg 1) the journal's
// thread then syncs the files it wrote and their folder, once, before it records the save:
// sync_ms is that wait, untimed, so each save starts with nothing left to write.
void BM_Journal_SaveSixtyCells (benchmark::State& state)
{
    const auto session = sixtyCaptureSession();
    const auto out = scratch ("ventora-save-bench");
    Processor processor;
    if (state.range (0) == 1)
        processor.enableJournal (session.getParentDirectory());
    processor.restoreSession (session, state.range (0) == 1);
    juce::String message;
    double syncSeconds = 0.0;
    for (auto _ : state)
    {
        if (! processor.exportSamplesToFolder (out, "kit", message))
            state.SkipWithError ("the save failed");
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        processor.flushJournal();
        syncSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["sync_ms"] = 1000.0 * syncSeconds / (double) state.iterations();
    processor.discardJournal();
    out.deleteRecursively();
    session.getParentDirectory().deleteRecursively();
}
BENCHMARK (BM_Journal_SaveSixtyCells)->Arg (0)->Arg (1)->Iterations (5)->UseRealTime()->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
