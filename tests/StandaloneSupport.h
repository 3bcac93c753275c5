#pragma once

#include "MessagePump.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <sys/types.h>

// A JACK server of this test process (dummy backend, 48000 Hz, 256-sample blocks) under a
// name of its own, started on first use and stopped at exit. Clients of this process reach it
// through JACK_DEFAULT_SERVER, which it sets.
class JackServer
{
public:
    static JackServer& get();
    bool isRunning() const noexcept { return running; }
    ~JackServer();

private:
    JackServer();
    pid_t pid = -1;
    bool running = false;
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
