#include "engine/CaptureWorker.h"

#include <chrono>

void CaptureSlot::recycle() noexcept
{
    const int n = std::min (dirtyLength, audio.getNumSamples());
    if (n > 0)
    {
        audio.clear (0, n);
        const size_t chunks = std::min (chunkLevels.size(), (size_t) ((n + chunkLength - 1) >> chunkShift));
        std::fill (chunkLevels.begin(), chunkLevels.begin() + (std::ptrdiff_t) chunks, 0.0f);
    }
    dirtyLength = 0;
    accepted = false;
}

CaptureWorker::CaptureWorker (FinishFunction finishFunction, MarkFunction markFunction, ExpectFunction expectFunction)
    : finish (std::move (finishFunction)), mark (std::move (markFunction)), workMayCome (std::move (expectFunction))
{
    for (int i = 0; i < numSlots; ++i)
        slots.push_back (std::make_unique<CaptureSlot>());

    for (auto& slot : slots)
    {
        const auto scope = freeFifo.write (1);
        freeStore[(size_t) scope.startIndex1] = slot.get();
    }

    thread = std::thread ([this] { run(); });
}

CaptureWorker::~CaptureWorker()
{
    stopping = true;
    wakeEvent.signal();
    thread.join();
}

void CaptureWorker::prepare (int numChannels, int capacity, int slotsInUse)
{
    waitUntilIdle();

    // No slot is with the worker now, and no block runs: the free queue is built afresh from the
    // slots in use, and the caller holds none of them any more.
    const size_t inUse = (size_t) juce::jlimit (1, numSlots, slotsInUse);
    const size_t numChunks = (size_t) (capacity >> CaptureSlot::chunkShift) + 1;
    freeFifo.reset();
    for (size_t i = 0; i < slots.size(); ++i)
    {
        auto& slot = *slots[i];
        if (i >= inUse)
        {
            slot.audio = juce::AudioBuffer<float>();
            slot.chunkLevels.clear();
            slot.dirtyLength = 0;
            continue;
        }
        // Fresh zeroed memory for a new shape: its pages are only touched once recorded into,
        // so slots that are never used cost no memory.
        if (slot.audio.getNumChannels() != numChannels || slot.audio.getNumSamples() != capacity)
        {
            slot.audio = juce::AudioBuffer<float>();
            slot.audio.setSize (numChannels, capacity, false, true, false);
            slot.dirtyLength = 0;
        }
        slot.chunkLevels.assign (numChunks, 0.0f);
        slot.recycle();

        const auto scope = freeFifo.write (1);
        freeStore[(size_t) scope.startIndex1] = &slot;
    }
}

CaptureSlot* CaptureWorker::acquire (bool mayWait) noexcept
{
    for (;;)
    {
        if (freeFifo.getNumReady() > 0)
        {
            const auto scope = freeFifo.read (1);
            return freeStore[(size_t) scope.startIndex1];
        }
        if (! mayWait)
            return nullptr;
        wakeEvent.signal();
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}

void CaptureWorker::submit (CaptureSlot* slot) noexcept
{
    inFlight.fetch_add (1);
    const auto scope = readyFifo.write (1);
    jassert (scope.blockSize1 == 1); // there are never more slots than places in the queue
    readyStore[(size_t) scope.startIndex1] = slot;
}

void CaptureWorker::submitMark() noexcept
{
    inFlight.fetch_add (1);
    const auto scope = readyFifo.write (1);
    jassert (scope.blockSize1 == 1);
    readyStore[(size_t) scope.startIndex1] = nullptr;
}

void CaptureWorker::wake()
{
    wakeEvent.signal();
}

void CaptureWorker::waitUntilIdle()
{
    while (inFlight.load() > 0)
    {
        wakeEvent.signal();
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
}

bool CaptureWorker::finishOne()
{
    if (readyFifo.getNumReady() == 0)
        return false;

    CaptureSlot* slot = nullptr;
    {
        const auto scope = readyFifo.read (1);
        slot = readyStore[(size_t) scope.startIndex1];
    }

    if (slot == nullptr)
    {
        if (mark)
            mark();
    }
    else
    {
        if (slot->accepted)
            finish (*slot);
        slot->recycle();
        const auto scope = freeFifo.write (1);
        freeStore[(size_t) scope.startIndex1] = slot;
    }
    inFlight.fetch_sub (1);
    return true;
}

void CaptureWorker::run()
{
    int quietPolls = 0;
    while (! stopping.load())
    {
        while (finishOne())
            quietPolls = 0;

        const bool expecting = ! workMayCome || workMayCome() || inFlight.load() > 0;
        quietPolls = expecting ? 0 : quietPolls + 1;
        // Asleep, a wake() that came after the question above is not lost: the event stays signalled.
        if (quietPolls > pollsBeforeSleep)
        {
            asleep = true;
            wakeEvent.wait (-1);
            asleep = false;
            quietPolls = 0;
        }
        else
        {
            wakeEvent.wait (pollMilliseconds);
        }
    }
    while (finishOne())
    {
    }
}
