// The app's JACK MIDI output on the test's JACK server: a client of the test stands in for the
// app's audio client and sends blocks through it, another receives what its port carries.
#include "MessagePump.h"
#include "StandaloneSupport.h"
#include "run/JackMidiOutput.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>

namespace
{
using ventora::JackMidiOutput;

// A plain client of the test: `onProcess` runs in its process callback.
struct TestClient
{
    explicit TestClient (const char* name) { client = jack_client_open (name, JackNoStartServer, nullptr); }
    ~TestClient()
    {
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }
    void activate (std::function<void (jack_nframes_t)> callback)
    {
        onProcess = std::move (callback);
        jack_set_process_callback (client, [] (jack_nframes_t n, void* self) -> int
        {
            static_cast<TestClient*> (self)->onProcess (n);
            return 0;
        }, this);
        ASSERT_EQ (jack_activate (client), 0);
    }
    jack_client_t* client = nullptr;
    std::function<void (jack_nframes_t)> onProcess;
};

// Receives MIDI and notes each event's frame on the server's clock.
struct Receiver : TestClient
{
    Receiver() : TestClient ("midi_receiver")
    {
        if (client == nullptr)
            return;
        port = jack_port_register (client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        activate ([this] (jack_nframes_t n)
        {
            auto* buffer = jack_port_get_buffer (port, n);
            const auto cycle = jack_last_frame_time (client);
            for (uint32_t i = 0, count = jack_midi_get_event_count (buffer); i < count; ++i)
            {
                jack_midi_event_t event;
                const int k = received.load();
                if (jack_midi_event_get (&event, buffer, i) != 0 || k >= (int) events.size())
                    continue;
                events[(size_t) k] = { cycle + event.time, juce::MidiMessage (event.buffer, (int) event.size) };
                received.store (k + 1);
            }
        });
    }
    struct Heard { jack_nframes_t frame = 0; juce::MidiMessage message; };
    jack_port_t* port = nullptr;
    std::array<Heard, 64> events;
    std::atomic<int> received { 0 };
};

class JackMidiOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (JackServer::get().isRunning()) << "jackd (dummy backend) did not start: " << JackServer::get().failure();
        juce::String error;
        output = JackMidiOutput::open (error);
        ASSERT_NE (output, nullptr) << error;
        receiver = std::make_unique<Receiver>(); // once the server runs
        ASSERT_NE (receiver->client, nullptr);
    }

    bool connect() const
    {
        return jack_connect (receiver->client, output->getPortName().toRawUTF8(), "midi_receiver:in") == 0;
    }

    std::unique_ptr<JackMidiOutput> output;
    std::unique_ptr<Receiver> receiver;
};

TEST_F (JackMidiOutputTest, EveryEventLeavesOnePeriodAfterItsBlockAtTheFrameItWasGiven)
{
    ASSERT_TRUE (connect());

    // Blocks as a run's processBlock makes them, at frames across the whole period.
    struct Sent { int block, offset; juce::MidiMessage message; };
    const Sent sent[] = {
        { 0, 0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) },
        { 0, 100, juce::MidiMessage::noteOff (1, 60) },
        { 2, 37, juce::MidiMessage::noteOn (1, 61, (juce::uint8) 32) },
        { 2, 37, juce::MidiMessage::noteOn (1, 62, (juce::uint8) 33) }, // two at one frame keep their order
        { 3, 255, juce::MidiMessage::allNotesOff (1) },                  // the period's last frame
    };
    constexpr int numBlocks = 5;
    std::array<juce::MidiBuffer, numBlocks> blocks;
    for (const auto& s : sent)
        blocks[(size_t) s.block].addEvent (s.message, s.offset);
    const juce::uint8 sysex[] = { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }; // longer than a run sends: dropped
    blocks[1].addEvent (sysex, (int) sizeof (sysex), 10);

    // The app's audio client: one block per cycle, noting the cycle it ran in.
    std::array<std::atomic<jack_nframes_t>, numBlocks> blockCycle {};
    std::atomic<int> blocksSent { 0 };
    std::atomic<jack_nframes_t> period { 0 };
    TestClient app ("app_audio");
    ASSERT_NE (app.client, nullptr);
    app.activate ([&] (jack_nframes_t n)
    {
        const int k = blocksSent.load();
        if (k >= numBlocks)
            return;
        period = n;
        blockCycle[(size_t) k] = jack_last_frame_time (app.client);
        output->sendBlock (blocks[(size_t) k], (int) n);
        blocksSent = k + 1;
    });

    const int expected = (int) std::size (sent);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return receiver->received.load() >= expected && blocksSent.load() == numBlocks; }, 10000))
        << receiver->received.load() << " events arrived";
    juce::Thread::sleep (50); // a few more cycles, in which nothing more may arrive
    ASSERT_EQ (receiver->received.load(), expected);
    ASSERT_EQ (period.load(), 256u);

    for (int i = 0; i < expected; ++i)
    {
        const auto& heard = receiver->events[(size_t) i];
        const auto& s = sent[i];
        EXPECT_EQ (heard.frame, blockCycle[(size_t) s.block].load() + period.load() + (jack_nframes_t) s.offset) << "event " << i;
        EXPECT_EQ (heard.message.getDescription(), s.message.getDescription()) << "event " << i;
    }
    EXPECT_EQ (output->getDroppedEvents(), 1);
}

TEST_F (JackMidiOutputTest, ReportsItsConnectionsAndWhyARunWouldPlayIntoNothing)
{
    EXPECT_EQ (output->getPortName(), "Ventora Sampler MIDI:midi_out");
    EXPECT_TRUE (output->getConnections().isEmpty());
    EXPECT_EQ (output->whyNotReady(), "The JACK MIDI port Ventora Sampler MIDI:midi_out is not connected: connect it to an instrument");

    // JACK publishes a connection at its next cycle's start.
    ASSERT_TRUE (connect());
    EXPECT_TRUE (pumpMessagesUntil ([&] { return output->getConnections() == juce::StringArray ("midi_receiver:in"); }, 5000))
        << output->getConnections().joinIntoString (", ");
    EXPECT_EQ (output->whyNotReady(), "");

    ASSERT_EQ (jack_disconnect (receiver->client, output->getPortName().toRawUTF8(), "midi_receiver:in"), 0);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return output->getConnections().isEmpty(); }, 5000));

    // A second app on the same server gets a port of its own.
    juce::String error;
    auto second = JackMidiOutput::open (error);
    ASSERT_NE (second, nullptr) << error;
    EXPECT_NE (second->getPortName(), output->getPortName());
    EXPECT_TRUE (second->getPortName().startsWith ("Ventora Sampler MIDI")) << second->getPortName();
}

TEST_F (JackMidiOutputTest, TheLastBlockLeavesBeforeThePortCloses)
{
    // A run let go as the app quits: its note-off is the last block before the output goes.
    ASSERT_TRUE (connect());
    juce::MidiBuffer last;
    last.addEvent (juce::MidiMessage::noteOff (1, 60), 3);
    output->sendBlock (last, 256);
    output.reset();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return receiver->received.load() == 1; }, 5000));
    EXPECT_EQ (receiver->events[0].message.getDescription(), juce::MidiMessage::noteOff (1, 60).getDescription());
}
} // namespace
