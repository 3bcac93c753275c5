#pragma once

#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_BSD
 #include <jack/jack.h>
 #include <jack/midiport.h>
 #define VENTORA_HAS_JACK 1
#else
 #define VENTORA_HAS_JACK 0
#endif

// libjack, loaded at run time as the framework loads it for audio, so the app also runs
// without JACK. Its functions are looked up once; the library stays loaded, as the framework
// keeps it.
namespace ventora
{
struct JackLibrary
{
#if VENTORA_HAS_JACK
    decltype (&::jack_client_open) clientOpen = nullptr;
    decltype (&::jack_client_close) clientClose = nullptr;
    decltype (&::jack_port_register) portRegister = nullptr;
    decltype (&::jack_port_name) portName = nullptr;
    decltype (&::jack_port_get_connections) portGetConnections = nullptr;
    decltype (&::jack_port_get_buffer) portGetBuffer = nullptr;
    decltype (&::jack_get_ports) getPorts = nullptr;
    decltype (&::jack_port_by_name) portByName = nullptr;
    decltype (&::jack_port_flags) portFlags = nullptr;
    decltype (&::jack_free) free = nullptr;
    decltype (&::jack_set_process_callback) setProcessCallback = nullptr;
    decltype (&::jack_on_shutdown) onShutdown = nullptr;
    decltype (&::jack_activate) activate = nullptr;
    decltype (&::jack_deactivate) deactivate = nullptr;
    decltype (&::jack_last_frame_time) lastFrameTime = nullptr;
    decltype (&::jack_midi_clear_buffer) midiClearBuffer = nullptr;
    decltype (&::jack_midi_event_reserve) midiEventReserve = nullptr;
#endif
    bool loaded = false; // the library and every function above were found

    static const JackLibrary& get();
};
} // namespace ventora
