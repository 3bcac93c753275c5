#pragma once

#include "sort/CaptureAnalysis.h"

#include <vector>

namespace ventora
{
// Groups sounds by timbre. `requestedGroups` > 0 asks for that many groups (fewer when there
// are fewer sounds); 0 lets the grouping find how many there are. Returns one label per sound,
// numbered 0, 1, ... in the order each group's first sound arrived. Deterministic: the same
// features in the same order give the same labels.
std::vector<int> groupSounds (const std::vector<TimbreFeatures>& sounds, int requestedGroups);
} // namespace ventora
