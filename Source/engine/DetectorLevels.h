#pragma once

// The levels and times of the hit detector, shared by live capture and a note run.
namespace ventora::detector
{
constexpr float onsetLevel = 0.02f;
constexpr float gapLevel = 0.012f;
constexpr float silenceLevel = 0.0032f;
constexpr float riseMargin = 0.006f;
constexpr float riseRatio = 1.35f;

constexpr float silenceFloor = 0.000001f;
constexpr float minimumPeak = 0.006f;

constexpr double preRollSeconds = 0.005;
constexpr double silenceHoldSeconds = 0.35;
constexpr double fadeSeconds = 0.002;
constexpr double tailSeconds = 0.08;

// The gain of the fade-out at sample i of a sample `length` long whose last `fade` samples fade,
// linearly to exactly zero: the audio thread measures the faded peak with it, the worker fades
// with it.
inline float fadeGain (int i, int length, int fade) noexcept
{
    return fade < 2 ? 0.0f : (float) (length - 1 - i) / (float) (fade - 1);
}
} // namespace ventora::detector
