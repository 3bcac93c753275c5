#include "sort/SoundGroups.h"

namespace ventora
{
std::vector<int> groupSounds (const std::vector<TimbreFeatures>& sounds, int) { return std::vector<int> (sounds.size(), 0); }
} // namespace ventora
