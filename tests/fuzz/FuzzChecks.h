/*
 * Checks shared by the fuzz targets after each step: that the settings lie in fixed ranges, and
 * that the 12 × 5 capture matrix agrees with the capture count and with the current number of
 * velocity layers and round robins. A failed check prints the condition with its file and line and
 * then aborts, which libFuzzer treats as a crash, so it keeps the input.
 */
#pragma once

#include "PluginProcessor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The extern "C" linkage keeps the name unmangled, so libFuzzer can find the entry point.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

// Invariants every fuzz target checks after each step; a violation aborts so libFuzzer keeps the input.
#define VENTORA_FUZZ_CHECK(condition)                                                            \
    do                                                                                           \
    {                                                                                            \
        if (! (condition))                                                                       \
        {                                                                                        \
            std::fprintf (stderr, "invariant failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (false)

inline void checkSettingsInRange (const OstrelautosamplerAudioProcessor& p)
{
    VENTORA_FUZZ_CHECK (p.getVelocityLayers() >= 1 && p.getVelocityLayers() <= 12);
    VENTORA_FUZZ_CHECK (p.getRoundRobins() >= 1 && p.getRoundRobins() <= 5);
    VENTORA_FUZZ_CHECK (p.getRetriggerMs() >= 20 && p.getRetriggerMs() <= 500);
    VENTORA_FUZZ_CHECK (p.getRetriggerSamples() >= 0);
}

inline void checkGridInvariants (OstrelautosamplerAudioProcessor& p)
{
    checkSettingsInRange (p);
    const int n = p.getNumCaptures();
    VENTORA_FUZZ_CHECK (n >= 0 && n <= 60);
    const auto matrix = p.getMatrixSnapshot();
    const int columns = p.getVelocityLayers(), rows = p.getRoundRobins();
    int occupied = 0;
    for (int c = 0; c < 12; ++c)
        for (int r = 0; r < 5; ++r)
        {
            // The entries use the same flat layout as the test helpers: column + row × 12.
            const int e = matrix[(size_t) (c + r * 12)];
            // Each entry is either -1 or an existing capture that lies inside the active columns
            // and rows.
            VENTORA_FUZZ_CHECK (e == -1 || (e >= 0 && e < n && c < columns && r < rows));
            occupied += e >= 0 ? 1 : 0;
        }
    // With 4 layers and 2 round robins there are 8 cells: 10 captures must fill all 8, while 5
    // captures must fill exactly 5.
    VENTORA_FUZZ_CHECK (occupied == std::min (n, columns * rows));
    if (p.isGridFull())
        VENTORA_FUZZ_CHECK (! p.isListening());
    const auto preview = p.getPreviewState();
    VENTORA_FUZZ_CHECK (preview.position >= -1 && preview.position <= preview.numSamples);
}
