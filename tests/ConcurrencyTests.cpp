#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

// One thread plays a stream of hits through processBlock while another hammers every
// command. Run under ThreadSanitizer by the test script.
TEST (Concurrency, AudioThreadAndMessageThreadCommands)
{
    auto p = makePrepared (44100.0);
    p->setNonRealtime (false); // the live path: finished captures go to the worker without waiting
    p->setRetriggerMs (20);
    p->setListening (true);

    // Hits every 2000 frames with quiet gaps and rising re-hits: captures open, split and finish.
    Audio hits = makeSilence (2, 44100);
    for (int start = 100; start + 1500 < 44100; start += 2000)
    {
        fillLevel (hits, start, 400, 0.3f);
        fillLevel (hits, start + 400, 600, 0.05f);
        fillLevel (hits, start + 1000, 300, 0.6f);
    }

    // The audio thread plays until the commands have gone round many times: a loaded machine
    // may leave either thread waiting for a while, so the overlap is counted, not timed.
    constexpr int commandsWanted = 1100;
    std::atomic<int> commandsDone { 0 };
    std::atomic<bool> done { false }, stop { false };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;
        for (int round = 0; (round < 200 || commandsDone.load() < commandsWanted) && ! stop.load(); ++round)
            for (int start = 0; start + 256 <= 44100; start += 256)
            {
                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, hits[(size_t) ch].data() + start, 256);
                p->processBlock (block, midi);
            }
        done = true;
    });

    // A failed assertion leaves the loop early: the audio thread stops and is joined all the same.
    struct JoinOnExit
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~JoinOnExit() { stop = true; if (thread.joinable()) thread.join(); }
    } joinOnExit { stop, audio };

    juce::Random random (1234);
    juce::MemoryBlock state;
    TempFolder folder;
    juce::String message;
    int iteration = 0;
    while (! done.load())
    {
        switch (iteration++ % 11)
        {
            case 0: p->setListening (true); break;
            case 1: p->setMatrixDimensions (1 + random.nextInt (12), 1 + random.nextInt (5)); break;
            case 2: p->startCellPreview (random.nextInt (12), random.nextInt (5)); break;
            case 3: p->setRetriggerMs (20 + random.nextInt (100)); break;
            case 4: p->getStateInformation (state); break;
            case 5: p->setStateInformation (state.getData(), (int) state.getSize()); break;
            case 6: p->takeInputPeak(); break;
            case 7: if (random.nextInt (20) == 0) p->clearAllCaptures(); break;
            case 8: if (random.nextInt (10) == 0) p->setListening (false); break;
            case 9: if (random.nextInt (20) == 0) p->undoClear(); break;
            case 10: if (random.nextInt (50) == 0) p->exportSamplesToFolder (folder.root, "take", message); break;
        }
        const auto matrix = p->getMatrixSnapshot();
        const int n = p->getNumCaptures();
        for (int e : matrix)
        {
            if (e >= 0)
            {
                ASSERT_LT (e, n);
            }
        }
        ASSERT_LE (n, 60);
        commandsDone = iteration;
    }
    audio.join();
    p->waitForPendingCaptures();

    EXPECT_GE (iteration, commandsWanted);
    const auto matrix = p->getMatrixSnapshot();
    const int n = p->getNumCaptures();
    for (int c = 0; c < 12; ++c)
        for (int r = 0; r < 5; ++r)
        {
            const int e = matrix[(size_t) (c + r * 12)];
            const bool active = c < p->getVelocityLayers() && r < p->getRoundRobins();
            EXPECT_TRUE (e == -1 || (active && e < n)) << c << "," << r;
        }
}

// With no work to expect the worker sleeps instead of polling, and once woken it finishes what
// the audio thread hands over without anyone waiting on it.
TEST (Concurrency, AnIdleWorkerSleepsAndWakesForWork)
{
    std::atomic<bool> expecting { false };
    std::atomic<int> finished { 0 };
    CaptureWorker worker ([&] (CaptureSlot&) { finished.fetch_add (1); }, {}, [&] { return expecting.load(); });
    worker.prepare (1, 1024);

    const auto waitUntil = [] (auto condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return condition();
    };
    ASSERT_TRUE (waitUntil ([&] { return worker.isAsleep(); }));

    expecting = true;
    worker.wake();
    ASSERT_TRUE (waitUntil ([&] { return ! worker.isAsleep(); }));
    for (int i = 0; i < 3; ++i) // as the audio thread does: no signal, the worker must poll
    {
        CaptureSlot* slot = nullptr;
        ASSERT_TRUE (waitUntil ([&] { return (slot = worker.acquire (false)) != nullptr; }));
        slot->accepted = true;
        worker.submit (slot);
    }
    EXPECT_TRUE (waitUntil ([&] { return finished.load() == 3; }));
    EXPECT_FALSE (worker.isAsleep());

    // Work stops coming: back to sleep.
    expecting = false;
    EXPECT_TRUE (waitUntil ([&] { return worker.isAsleep(); }));
}
