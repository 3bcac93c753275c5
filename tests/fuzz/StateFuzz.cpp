// setStateInformation on arbitrary bytes: settings stay in range, and a blob the
// framework's decoding or the tag check rejects changes nothing.
#include "FuzzChecks.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    OstrelautosamplerAudioProcessor p;
    p.setMatrixDimensions (7, 3);
    p.setRetriggerMs (130);

    p.setStateInformation (data, (int) size);
    checkSettingsInRange (p);

    // Accepted: well-formed UTF-8 text that the framework's decoding reads, with our tag.
    bool accepted = false;
    if (size > 8)
    {
        const auto storedLength = (int) juce::ByteOrder::littleEndianInt (data + 4);
        const auto* text = reinterpret_cast<const char*> (data) + 8;
        const int length = std::min ((int) size - 8, storedLength);
        const std::string upToZero (text, strnlen (text, (size_t) std::max (0, length)));
        const bool wellFormed = storedLength <= 0
                                || (OstrelautosamplerAudioProcessor::isWellFormedUtf8 (text, length)
                                    && upToZero.find ('&') == std::string::npos);
        if (wellFormed)
        {
            const auto xml = juce::AudioProcessor::getXmlFromBinary (data, (int) size);
            accepted = xml != nullptr && xml->getTagName().equalsIgnoreCase ("OSTREL_AUTOSAMPLER_STATE");
        }
    }
    if (! accepted)
    {
        VENTORA_FUZZ_CHECK (p.getVelocityLayers() == 7);
        VENTORA_FUZZ_CHECK (p.getRoundRobins() == 3);
        VENTORA_FUZZ_CHECK (p.getRetriggerMs() == 130);
    }

    // Whatever was restored saves and restores to itself.
    juce::MemoryBlock blob;
    p.getStateInformation (blob);
    OstrelautosamplerAudioProcessor q;
    q.setStateInformation (blob.getData(), (int) blob.getSize());
    VENTORA_FUZZ_CHECK (q.getVelocityLayers() == p.getVelocityLayers());
    VENTORA_FUZZ_CHECK (q.getRoundRobins() == p.getRoundRobins());
    VENTORA_FUZZ_CHECK (q.getRetriggerMs() == p.getRetriggerMs());
    return 0;
}
