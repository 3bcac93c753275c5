#include "SessionLoader.h"

#include <juce_events/juce_events.h>

namespace ventora
{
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
