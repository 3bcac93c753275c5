#pragma once

#include "take/CaptureJournal.h"
#include "take/KeyedTake.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Reads a journaled session on a thread of its own and hands it to the message thread, so a
// window keeps painting while a long take loads. Nothing is handed over once the loader is gone.
namespace ventora
{
// A run's notes as a keyed take holds them: their files stay where they are.
std::vector<KeyedCapture> keyedCapturesOf (const std::vector<RestoredNote>& notes);

class SessionLoader
{
public:
    using Arrived = std::function<void (RestoredSession&&)>;

    SessionLoader() = default;
    ~SessionLoader();

    // Message thread. A load still under way finishes first; then `arrived` hears this one.
    void load (const juce::File& folder, Arrived arrived);
    bool isLoading() const noexcept { return pending.load() > 0; }

private:
    std::thread reader;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::atomic<int> pending { 0 };

    JUCE_DECLARE_NON_COPYABLE (SessionLoader)
};
} // namespace ventora
