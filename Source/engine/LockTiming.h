#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// How long the audio thread waits for its locks. Benchmark builds (VENTORA_LOCK_TIMING, set on
// the processor's source alone) time every acquisition; elsewhere a lock is just tried and the
// figures stay empty (longestMicroseconds -1). File-local, so that the one source built with
// the timing never shares a definition with one built without.
namespace ventora::lockTiming
{
namespace
{
struct Figures { double longestMicroseconds = -1.0; long long acquisitions = 0, refusals = 0; };

#if VENTORA_LOCK_TIMING
inline std::atomic<std::int64_t> longestWaitNanos { 0 }, acquisitions { 0 }, refusals { 0 };

// Only a lock found held is a wait; an uncontended acquisition waits for nothing.
template <typename Lock>
bool tryLock (Lock& lock) noexcept
{
    bool locked = lock.tryLockOnce();
    std::int64_t waited = 0;
    if (! locked)
    {
        const auto waitStart = std::chrono::steady_clock::now();
        locked = lock.tryLockBriefly();
        waited = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - waitStart).count();
    }
    for (auto longest = longestWaitNanos.load(); waited > longest && ! longestWaitNanos.compare_exchange_weak (longest, waited);)
    {
    }
    ++(locked ? acquisitions : refusals);
    return locked;
}

// Taking the figures resets them.
inline Figures take()
{
    return { (double) longestWaitNanos.exchange (0) / 1000.0, (long long) acquisitions.exchange (0),
             (long long) refusals.exchange (0) };
}
#else
template <typename Lock>
bool tryLock (Lock& lock) noexcept
{
    return lock.tryLockBriefly();
}

inline Figures take() { return {}; }
#endif
} // namespace
} // namespace ventora::lockTiming
