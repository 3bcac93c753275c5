#pragma once

#include <juce_core/juce_core.h>

// The chunk list of a WAV (RIFF or RF64) or AIFF file, checked against the stream's real length
// before the framework's parsers read it: they size buffers from the sizes chunks declare.
namespace ventora
{
struct ContainerCheck
{
    juce::String problem; // why the file cannot be read safely; empty when it can

    // The audio chunk runs past the end of the file (a recorder that stopped before it wrote its
    // sizes): the bytes of audio that the file does hold, else -1.
    juce::int64 audioBytesPresent = -1;
    juce::int64 audioBytesDeclared = -1;

    bool isCutShort() const noexcept { return audioBytesPresent >= 0; }
};

// Any other kind of stream passes unchecked. The stream is left at the position it had.
ContainerCheck checkContainer (juce::InputStream& stream);
} // namespace ventora
