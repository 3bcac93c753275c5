#include "run/JackMidiOutput.h"

#include "run/JackLibrary.h"

#include <cstring>

namespace ventora
{
#if VENTORA_HAS_JACK
std::unique_ptr<JackMidiOutput> JackMidiOutput::open (juce::String& error, const juce::String& clientName)
{
    const auto& api = JackLibrary::get();
    if (! api.loaded)
    {
        error = "The JACK library (libjack.so.0) is not installed";
        return nullptr;
    }
    jack_status_t status {};
    auto* client = api.clientOpen (clientName.toRawUTF8(), JackNoStartServer, &status);
    if (client == nullptr)
    {
        error = "No JACK server is running";
        return nullptr;
    }
    auto* port = api.portRegister (client, portShortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr)
    {
        api.clientClose (client);
        error = "JACK refused the MIDI port";
        return nullptr;
    }
    std::unique_ptr<JackMidiOutput> output (new JackMidiOutput (api, client, port));
    api.setProcessCallback (client, processCallback, output.get());
    api.onShutdown (client, shutdownCallback, output.get());
    if (api.activate (client) != 0)
    {
        error = "JACK did not activate the MIDI client";
        return nullptr; // the destructor closes the client
    }
    return output;
}

JackMidiOutput::JackMidiOutput (const JackLibrary& a, void* c, void* p) : api (a), client (c), port (p) {}

JackMidiOutput::~JackMidiOutput()
{
    // The last blocks' events (the note-off of a run let go as the app quits) leave first.
    const auto deadline = juce::Time::getMillisecondCounter() + 250;
    while (! serverGone.load() && readIndex.load() != writeIndex.load() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
    auto* c = static_cast<jack_client_t*> (client);
    if (! serverGone.load())
        api.deactivate (c);
    api.clientClose (c);
}

juce::String JackMidiOutput::getPortName() const
{
    return juce::String::fromUTF8 (api.portName (static_cast<jack_port_t*> (port)));
}

juce::StringArray JackMidiOutput::getConnections() const
{
    juce::StringArray names;
    if (serverGone.load())
        return names;
    if (const char** list = api.portGetConnections (static_cast<jack_port_t*> (port)))
    {
        for (auto** name = list; *name != nullptr; ++name)
            names.add (juce::String::fromUTF8 (*name));
        api.free (list);
    }
    return names;
}

void JackMidiOutput::sendBlock (const juce::MidiBuffer& midi, int numSamples) noexcept
{
    if (midi.isEmpty() || serverGone.load (std::memory_order_relaxed))
        return;
    // Every client of a cycle reads the same clock: the frame the cycle began on.
    const auto cycle = (std::uint32_t) api.lastFrameTime (static_cast<jack_client_t*> (client));
    auto w = writeIndex.load (std::memory_order_relaxed);
    const auto r = readIndex.load (std::memory_order_acquire);
    for (const auto metadata : midi)
    {
        if (metadata.numBytes > 3 || w - r >= capacity)
        {
            dropped.fetch_add (1, std::memory_order_relaxed);
            continue;
        }
        auto& e = queue[w % capacity];
        e.cycle = cycle;
        e.offset = (std::uint32_t) juce::jlimit (0, std::max (numSamples - 1, 0), metadata.samplePosition);
        e.size = (std::uint8_t) metadata.numBytes;
        std::memcpy (e.bytes, metadata.data, (size_t) metadata.numBytes);
        ++w;
    }
    writeIndex.store (w, std::memory_order_release);
}

int JackMidiOutput::processCallback (jack_nframes_t numFrames, void* self)
{
    return static_cast<JackMidiOutput*> (self)->process (numFrames);
}

void JackMidiOutput::shutdownCallback (void* self)
{
    static_cast<JackMidiOutput*> (self)->serverGone.store (true);
}

// Independent clients of one cycle run in any order, or at once on several cores, so this
// client cannot know whether the app's block of this cycle has run yet. It sends only the
// blocks of earlier cycles, each at its own frame: every event leaves exactly one period after
// the block that made it, never sometimes now and sometimes later.
int JackMidiOutput::process (std::uint32_t numFrames) noexcept
{
    auto* buffer = api.portGetBuffer (static_cast<jack_port_t*> (port), numFrames);
    if (buffer == nullptr)
        return 0;
    api.midiClearBuffer (buffer);
    const auto now = (std::uint32_t) api.lastFrameTime (static_cast<jack_client_t*> (client));

    auto r = readIndex.load (std::memory_order_relaxed);
    const auto w = writeIndex.load (std::memory_order_acquire);
    std::uint32_t lastOffset = 0;
    for (; r != w; ++r)
    {
        const auto& e = queue[r % capacity];
        if ((std::int32_t) (e.cycle - now) >= 0)
            break; // this cycle's block: the next cycle sends it
        // Blocks piled up from several cycles (after a stall) still go out in order.
        const auto offset = std::min (std::max (e.offset, lastOffset), numFrames > 0 ? numFrames - 1 : 0);
        if (auto* data = api.midiEventReserve (buffer, offset, e.size))
            std::memcpy (data, e.bytes, e.size);
        else
            dropped.fetch_add (1, std::memory_order_relaxed);
        lastOffset = offset;
    }
    readIndex.store (r, std::memory_order_release);
    return 0;
}

juce::String JackMidiOutput::whyNotReady() const
{
    if (serverGone.load())
        return "The JACK server stopped: the JACK MIDI output is gone";
    if (getConnections().isEmpty())
        return "The JACK MIDI port " + getPortName() + " is not connected: connect it to an instrument";
    return {};
}

#else
std::unique_ptr<JackMidiOutput> JackMidiOutput::open (juce::String& error, const juce::String&)
{
    error = "JACK MIDI is not built on this system";
    return nullptr;
}
JackMidiOutput::~JackMidiOutput() = default;
juce::String JackMidiOutput::getPortName() const { return {}; }
juce::StringArray JackMidiOutput::getConnections() const { return {}; }
void JackMidiOutput::sendBlock (const juce::MidiBuffer&, int) noexcept {}
juce::String JackMidiOutput::whyNotReady() const { return "No JACK here"; }
#endif
} // namespace ventora
