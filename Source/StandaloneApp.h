#pragma once

#include <juce_events/juce_events.h>

// The application object of the standalone build (a new StandaloneApp). The framework's
// entry point calls it; tests call it to drive the application in their own process.
juce::JUCEApplicationBase* juce_CreateApplication();
