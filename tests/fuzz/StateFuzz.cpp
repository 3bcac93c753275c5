// setStateInformation on arbitrary bytes: settings stay in range, and a blob the
// framework's decoding or the tag check rejects changes nothing.
#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    OstrelautosamplerAudioProcessor p;
    p.setMatrixDimensions (7, 3);
    p.setRetriggerMs (130);

    p.setStateInformation (data, (int) size);
    checkSettingsInRange (p);

    // Accepted: text that is safe to decode, which the framework's decoding reads, with our tag.
    bool accepted = false;
    if (OstrelautosamplerAudioProcessor::isSafeToDecode (data, (int) size))
    {
        const auto xml = juce::AudioProcessor::getXmlFromBinary (data, (int) size);
        accepted = xml != nullptr && xml->getTagName().equalsIgnoreCase ("OSTREL_AUTOSAMPLER_STATE");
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
