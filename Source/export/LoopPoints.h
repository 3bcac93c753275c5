#pragma once

// A sustain loop in a sample, in frames: played from `start` up to `end` (exclusive) again and
// again while the key is held. `start` < 0: a one-shot.
namespace ventora
{
struct LoopPoints
{
    int start = -1, end = -1;

    bool isValid() const noexcept { return start >= 0 && end > start; }
    int length() const noexcept   { return end - start; }
    bool operator== (const LoopPoints& o) const noexcept { return start == o.start && end == o.end; }
};
} // namespace ventora
