#include "run/JackLibrary.h"

#if VENTORA_HAS_JACK
 #include <dlfcn.h>
#endif

namespace ventora
{
namespace
{
JackLibrary load()
{
    JackLibrary a;
#if VENTORA_HAS_JACK
    void* lib = dlopen ("libjack.so.0", RTLD_LAZY);
    if (lib == nullptr)
        lib = dlopen ("libjack.so", RTLD_LAZY);
    if (lib == nullptr)
        return a;
    bool all = true;
    const auto find = [&] (auto& fn, const char* name)
    {
        fn = reinterpret_cast<std::remove_reference_t<decltype (fn)>> (dlsym (lib, name));
        all = all && fn != nullptr;
    };
    find (a.clientOpen, "jack_client_open");
    find (a.clientClose, "jack_client_close");
    find (a.portRegister, "jack_port_register");
    find (a.portName, "jack_port_name");
    find (a.portGetConnections, "jack_port_get_connections");
    find (a.portGetBuffer, "jack_port_get_buffer");
    find (a.getPorts, "jack_get_ports");
    find (a.portByName, "jack_port_by_name");
    find (a.portFlags, "jack_port_flags");
    find (a.free, "jack_free");
    find (a.setProcessCallback, "jack_set_process_callback");
    find (a.onShutdown, "jack_on_shutdown");
    find (a.activate, "jack_activate");
    find (a.deactivate, "jack_deactivate");
    find (a.lastFrameTime, "jack_last_frame_time");
    find (a.midiClearBuffer, "jack_midi_clear_buffer");
    find (a.midiEventReserve, "jack_midi_event_reserve");
    a.loaded = all;
#endif
    return a;
}
} // namespace

const JackLibrary& JackLibrary::get()
{
    static const JackLibrary library = load();
    return library;
}
} // namespace ventora
