// Reading recordings the way ventora-slice does, through the same checks of chunk sizes and
// sample formats: any bytes give a clear error or a bounded slice, never a crash.
#include "RecordingSlicer.h"
#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto opened = ventora::openRecording (std::make_unique<juce::MemoryInputStream> (data, size, false), "fuzz input");
    if (opened.reader == nullptr)
    {
        VENTORA_FUZZ_CHECK (opened.error.isNotEmpty());
        return 0;
    }
    OstrelautosamplerAudioProcessor p;
    ventora::prepareProcessorFor (p, *opened.reader, 12, 5, 70, 4096);
    ventora::feedRecording (p, *opened.reader, 4096);
    checkGridInvariants (p);
    return 0;
}
