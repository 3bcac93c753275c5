#include "take/SessionLoader.h"

#include <juce_events/juce_events.h>

namespace ventora
{
std::vector<KeyedCapture> keyedCapturesOf (const std::vector<RestoredNote>& notes)
{
    std::vector<KeyedCapture> restored;
    for (const auto& n : notes)
    {
        KeyedCapture c;
        c.note = { n.info.key, n.info.velocity, n.info.layer, n.info.roundRobin };
        c.noteIndex = n.info.capture.sequence;
        c.file = n.file;
        c.peak = n.info.capture.peak;
        c.rms = n.info.capture.rms;
        c.sampleRate = n.info.capture.sampleRate;
        c.numChannels = n.info.capture.numChannels;
        c.numSamples = n.info.capture.numSamples;
        c.loop = n.info.loop;
        c.traits = n.info.traits;
        restored.push_back (std::move (c));
    }
    return restored;
}

SessionLoader::~SessionLoader()
{
    alive->store (false);
    if (reader.joinable())
        reader.join();
}

void SessionLoader::load (const juce::File& folder, Arrived arrived)
{
    if (reader.joinable())
        reader.join();
    pending.fetch_add (1);
    reader = std::thread ([this, folder, arrived = std::move (arrived), alive = alive]
    {
        auto session = std::make_shared<RestoredSession> (readSession (folder));
        // `this` is only touched while the loader lives: its destructor, on the message thread,
        // clears `alive` before this call can run there.
        const bool posted = juce::MessageManager::callAsync ([this, session, arrived, alive]
        {
            if (! alive->load())
                return;
            pending.fetch_sub (1);
            arrived (std::move (*session));
        });
        if (! posted && alive->load())
            pending.fetch_sub (1);
    });
}
} // namespace ventora
