// Which devices the app opens when a saved one is missing: a table of listings as JACK (jackd,
// PipeWire's JACK) and ALSA (PipeWire's and PulseAudio's plug-ins) show them, and the line the
// window shows.
#include "app/DeviceChoice.h"

#include <gtest/gtest.h>

namespace
{
using ventora::DeviceListing;
using ventora::ListedDevice;
using ventora::SavedDevices;

// PipeWire's JACK as seen headless: a null sink (its monitor ports offered as a source, listed
// first) and a virtual source.
DeviceListing pipeWireJack()
{
    DeviceListing l;
    l.portsKnown = true;
    l.inputs = { { "Null Sink", { "monitor_FL", "monitor_FR" }, false },
                 { "Null Source", { "capture_FL", "capture_FR" }, false } };
    l.outputs = { { "Null Sink", { "playback_FL", "playback_FR" }, true },
                  { "Null Source", { "input_FL", "input_FR" }, false } };
    return l;
}

// A desktop: the sink's monitor first, an application's outputs, a MIDI-only client (no audio
// ports), then the built-in microphone.
DeviceListing desktopJack()
{
    DeviceListing l;
    l.portsKnown = true;
    l.inputs = { { "Built-in Audio Analog Stereo", { "monitor_FL", "monitor_FR" }, false },
                 { "Firefox", { "output_FL", "output_FR" }, false },
                 { "Midi-Bridge", {}, false },
                 { "Built-in Audio Analog Stereo 2", { "capture_FL", "capture_FR" }, true } };
    l.outputs = { { "Firefox", { "input_FL" }, false },
                  { "Built-in Audio Analog Stereo", { "playback_FL", "playback_FR" }, true } };
    return l;
}

DeviceListing jackd()
{
    DeviceListing l;
    l.portsKnown = true;
    l.inputs = { { "system", { "capture_1", "capture_2" }, true }, { "fluidsynth", { "left", "right" }, false } };
    l.outputs = { { "system", { "playback_1", "playback_2" }, true } };
    return l;
}

DeviceListing onlyMonitors()
{
    DeviceListing l;
    l.portsKnown = true;
    l.inputs = { { "Null Sink", { "monitor_FL", "monitor_FR" }, false } };
    l.outputs = { { "Null Sink", { "playback_FL", "playback_FR" }, true } };
    return l;
}

// ALSA lists names only; PulseAudio's plug-in offers monitors by name. The default is the
// type's "default" device, here the second.
DeviceListing alsa()
{
    DeviceListing l;
    l.inputs = { { "Monitor of Built-in Audio", {}, false }, { "Default ALSA Input (currently PipeWire Media Server)", {}, false },
                 { "PipeWire Sound Server", {}, false } };
    l.outputs = { { "PipeWire Sound Server", {}, false }, { "Default ALSA Output (currently PipeWire Media Server)", {}, false } };
    l.defaultInput = l.defaultOutput = 1;
    return l;
}

// PipeWire's ALSA plug-in as the framework lists it: the default device carries the name of its
// output side on both sides, and no monitor is offered.
DeviceListing pipeWireAlsa()
{
    DeviceListing l;
    l.inputs = { { "Default ALSA Output (currently PipeWire Media Server)", {}, false }, { "PipeWire Sound Server", {}, false } };
    l.outputs = l.inputs;
    return l;
}

DeviceListing alsaMonitorAsDefault()
{
    auto l = alsa();
    l.defaultInput = 0;
    return l;
}

struct Case
{
    const char* what;
    DeviceListing listing;
    SavedDevices saved;
    const char* input;
    const char* output;
    const char* notice;
};

TEST (DeviceChoice, TakesSavedDevicesOrACaptureSourceNeverAMonitor)
{
    const Case cases[] = {
        { "PipeWire, saved 'system' missing: the source, not the sink's monitor", pipeWireJack(), { true, "system", "system" },
          "Null Source", "Null Sink", "Input: Null Source, output: Null Sink (saved 'system' not found)" },
        { "PipeWire, first start", pipeWireJack(), {}, "Null Source", "Null Sink", "" },
        { "saved devices listed: kept, even a monitor chosen on purpose", pipeWireJack(), { true, "Null Sink", "Null Source" },
          "Null Sink", "Null Source", "" },
        { "saved names match as the framework matches them", pipeWireJack(), { true, " null source ", "NULL SINK" },
          "Null Source", "Null Sink", "" },
        { "only the input missing", pipeWireJack(), { true, "USB Mic", "Null Sink" },
          "Null Source", "Null Sink", "Input: Null Source (saved 'USB Mic' not found)" },
        { "only the output missing", pipeWireJack(), { true, "Null Source", "USB Interface" },
          "Null Source", "Null Sink", "Output: Null Sink (saved 'USB Interface' not found)" },
        { "both missing under different names", pipeWireJack(), { true, "USB Mic", "USB Interface" }, "Null Source", "Null Sink",
          "Input: Null Source (saved 'USB Mic' not found); Output: Null Sink (saved 'USB Interface' not found)" },
        { "desktop: past the monitor, an application and a MIDI client to the microphone", desktopJack(), { true, "system", "system" },
          "Built-in Audio Analog Stereo 2", "Built-in Audio Analog Stereo",
          "Input: Built-in Audio Analog Stereo 2, output: Built-in Audio Analog Stereo (saved 'system' not found)" },
        { "jackd, first start: its hardware, not another client", jackd(), {}, "system", "system", "" },
        { "nothing but a monitor: no input, said", onlyMonitors(), { true, "system", "system" },
          "", "Null Sink", "Input: none, output: Null Sink (saved 'system' not found)" },
        { "a saved 'none' stays none", pipeWireJack(), { true, "", "system" },
          "", "Null Sink", "Output: Null Sink (saved 'system' not found)" },
        { "no devices at all", DeviceListing {}, { true, "system", "system" }, "", "", "Input and output: none (saved 'system' not found)" },
        { "ALSA: the default device", alsa(), { true, "hw:1", "hw:1" }, "Default ALSA Input (currently PipeWire Media Server)",
          "Default ALSA Output (currently PipeWire Media Server)",
          "Input: Default ALSA Input (currently PipeWire Media Server), output: Default ALSA Output (currently PipeWire Media Server) (saved 'hw:1' not found)" },
        { "one device for both, said once", pipeWireAlsa(), { true, "system", "system" }, "Default ALSA Output (currently PipeWire Media Server)",
          "Default ALSA Output (currently PipeWire Media Server)", "Input and output: Default ALSA Output (currently PipeWire Media Server) (saved 'system' not found)" },
        { "ALSA: a monitor as the default is passed over", alsaMonitorAsDefault(), {},
          "Default ALSA Input (currently PipeWire Media Server)", "Default ALSA Output (currently PipeWire Media Server)", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto choice = ventora::chooseDevices (c.listing, c.saved);
        EXPECT_EQ (choice.input, juce::String (c.input));
        EXPECT_EQ (choice.output, juce::String (c.output));
        EXPECT_EQ (ventora::describeReplacedDevices (choice, c.saved), juce::String (c.notice));
    }
}

TEST (DeviceChoice, MonitorsByPortsOrByName)
{
    EXPECT_TRUE (ventora::isMonitorSource ({ "Null Sink", { "monitor_FL", "monitor_FR" }, false }, true));
    EXPECT_TRUE (ventora::isMonitorSource ({ "Monitor of Built-in Audio", {}, false }, false));
    // Ports only count when they were read, and all must be monitors.
    EXPECT_FALSE (ventora::isMonitorSource ({ "Null Sink", { "monitor_FL" }, false }, false));
    EXPECT_FALSE (ventora::isMonitorSource ({ "Mixer", { "monitor_FL", "capture_1" }, false }, true));
    EXPECT_FALSE (ventora::isMonitorSource ({ "Studio Monitor Mic", {}, false }, false));
}
} // namespace
