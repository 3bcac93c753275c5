#pragma once

#include "engine/DetectorLevels.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The detector's per-sample arithmetic: finite levels of input frames, its rules while a
// capture runs, and the fixed-length scans its fast path vectorises. Audio thread; inline.
namespace ventora::detector
{
// NaN and infinite input is recorded and measured as silence, so captures stay finite.
// Written as comparisons (NaN compares false) so that loops over them vectorise.
inline float finiteMagnitude (float x) noexcept
{
    const float a = std::abs (x);
    return a < std::numeric_limits<float>::infinity() ? a : 0.0f;
}

inline float finiteOrZero (float x) noexcept
{
    return std::abs (x) < std::numeric_limits<float>::infinity() ? x : 0.0f;
}

// The level of one input frame: its largest finite magnitude over the channels.
inline float inputFrameLevel (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t) noexcept
{
    float level = 0.0f;
    for (int ch = 0; ch < numInputChannels; ++ch)
        level = std::max (level, finiteMagnitude (buffer.getSample (ch, t)));
    return level;
}

// The detector's per-frame rules while capturing, shared by the frame-by-frame path and the
// tight loop that records frames on which nothing happens.
// A new hit inside a capture: loud after a gap, or a sharp rise over the envelope.
inline bool retriggerFires (float level, float envelope, bool afterGap) noexcept
{
    const bool gapFired = afterGap && level >= onsetLevel;
    const bool riseFired = level - envelope >= riseMargin && level >= std::max (envelope * riseRatio, onsetLevel);
    return gapFired || riseFired;
}

inline int nextLowRun (float level, int lowRun) noexcept
{
    return level < gapLevel ? lowRun + 1 : 0;
}

inline int nextQuietRun (float level, bool pastMinimumLength, int quietRun) noexcept
{
    return (level < silenceLevel && pastMinimumLength) ? quietRun + 1 : 0;
}

// Loops over a fixed number of samples, so the compiler turns them into vector code without
// needing a scalar remainder.
constexpr int vectorRun = 64;

// The bits of the largest magnitude among vectorRun samples. Magnitudes compare as their bits do,
// and a NaN's bits lie above infinity's, so a NaN makes the run look loud.
inline std::uint32_t runMagnitudeBits (const float* x) noexcept
{
    std::int32_t largest = 0;
    for (int i = 0; i < vectorRun; ++i)
    {
        std::int32_t bits;
        std::memcpy (&bits, x + i, sizeof (bits));
        largest = std::max (largest, bits & 0x7fffffff);
    }
    return (std::uint32_t) largest;
}

inline std::uint32_t floatBits (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits;
}

inline float bitsToFloat (std::uint32_t bits) noexcept
{
    float x;
    std::memcpy (&x, &bits, sizeof (x));
    return x;
}

// dest[i] = the finite samples of src, with NaN and infinity as silence.
inline void copyFinite (float* __restrict dest, const float* __restrict src, int n) noexcept
{
    int i = 0;
    for (; i + vectorRun <= n; i += vectorRun)
        for (int k = 0; k < vectorRun; ++k)
            dest[i + k] = finiteOrZero (src[i + k]);
    for (; i < n; ++i)
        dest[i] = finiteOrZero (src[i]);
}
} // namespace ventora::detector
