#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <memory>

// The app's notes on a JACK MIDI port. The framework's JACK device keeps its client to itself,
// so the port belongs to a JACK client of our own, with the library loaded at run time as the
// framework loads it (the app runs without JACK).
namespace ventora
{
struct JackLibrary;

// Where the processor hands each block's outgoing MIDI besides the framework's player.
class BlockMidiSink
{
public:
    virtual ~BlockMidiSink() = default;
    // Audio thread, once per block: no allocation, lock or system call.
    virtual void sendBlock (const juce::MidiBuffer&, int numSamples) noexcept = 0;
    // Message thread: why a run's notes would go nowhere now, empty when they have a listener.
    virtual juce::String whyNotReady() const { return {}; }
};

class JackMidiOutput final : public BlockMidiSink
{
public:
    static constexpr const char* defaultClientName = "Ventora Sampler MIDI";
    static constexpr const char* portShortName = "midi_out";

    // A client on the running server (JACK_DEFAULT_SERVER, else the default one) with one MIDI
    // output port, active; nullptr without the library or a server, `error` then says why.
    static std::unique_ptr<JackMidiOutput> open (juce::String& error, const juce::String& clientName = defaultClientName);
    ~JackMidiOutput() override;

    // "Ventora Sampler MIDI:midi_out" (JACK adds a suffix to a client name already taken).
    juce::String getPortName() const;
    // The ports it is connected to; message thread.
    juce::StringArray getConnections() const;
    // False once the server went away.
    bool isAlive() const noexcept { return ! serverGone.load(); }

    void sendBlock (const juce::MidiBuffer&, int numSamples) noexcept override;
    juce::String whyNotReady() const override;

    // Events dropped because the queue was full, or longer than 3 bytes.
    int getDroppedEvents() const noexcept { return dropped.load(); }

private:
    struct Event
    {
        std::uint32_t cycle = 0, offset = 0; // the block's first frame on the server's clock
        std::uint8_t size = 0, bytes[3] {};
    };

    JackMidiOutput (const JackLibrary&, void* client, void* port);
    static int processCallback (std::uint32_t numFrames, void* self);
    static void shutdownCallback (void* self);
    int process (std::uint32_t numFrames) noexcept;

    const JackLibrary& api;
    void* client = nullptr;
    void* port = nullptr;

    // One writer (the app's audio thread), one reader (this client's process thread).
    static constexpr std::uint32_t capacity = 4096;
    std::array<Event, capacity> queue {};
    std::atomic<std::uint32_t> writeIndex { 0 }, readIndex { 0 };
    std::atomic<int> dropped { 0 };
    std::atomic<bool> serverGone { false };
};
} // namespace ventora
