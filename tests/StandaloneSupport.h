#pragma once

#include "MessagePump.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <sys/types.h>

// A JACK server of this test process (dummy backend, synchronous, 48000 Hz, 256-sample blocks),
// started on first use and stopped at exit; it also ends if this process is killed. Clients of
// this process reach it through JACK_DEFAULT_SERVER, which it sets.
class JackServer
{
public:
    static JackServer& get();
    bool isRunning() const noexcept { return running; }
    // Why the server is not running: jackd's own words when it said any.
    const juce::String& failure() const noexcept { return failureText; }
    ~JackServer();

private:
    JackServer();
    enum class Start { running, nameInUse, failed };
    Start startUnder (const juce::String& name);
    pid_t pid = -1;
    bool running = false;
    juce::String failureText;
    juce::TemporaryFile log { ".jackd.log" };
};

// Runs the message loop until the condition holds or the time is up; returns the condition.

// The settings XML of a device set-up on the JACK server's own client.
std::unique_ptr<juce::XmlElement> jackSystemSetupXml();

// A scripted device type "Fake" with two devices, "Fake Interface" (inputs named "capture_1",
// "   " and "capture_3") and "Fake Silent Input" (no inputs); rates 44100 and 48000, buffer
// sizes 256 and 512. Its devices refuse `refusedRate` and can report a current rate of 0.
struct FakeDeviceBehaviour
{
    double refusedRate = 0.0;
    bool reportsZeroRate = false;
};
std::unique_ptr<juce::AudioIODeviceType> makeFakeDeviceType (FakeDeviceBehaviour&);
