#pragma once

#include <juce_events/juce_events.h>

#include <functional>

// The framework's own step of its message loop (defined in juce_events, not declared in its headers).
namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

// Runs the message loop on the calling (message) thread until `condition` holds; false when
// `timeoutMs` passes first. Shared by the suites that drive windows without an application loop.
// The default deadline is long: it only costs time when the condition never comes, and a loaded
// machine under a sanitizer takes seconds where a quiet one takes milliseconds.
inline bool pumpMessagesUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

// Runs the message loop until no message or event is pending; false when `timeoutMs` passes first.
inline bool drainMessages (int timeoutMs = 5000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (juce::detail::dispatchNextMessageOnSystemQueue (true))
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
    return true;
}

// Runs the message loop for `milliseconds`.
inline void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    pumpMessagesUntil ([end] { return juce::Time::getMillisecondCounter() >= end; }, milliseconds + 1000);
}
