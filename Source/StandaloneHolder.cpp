/*
 * Replaces the framework holder's device callback with one that checks each block before the
 * player reads it. The constructor points every muted-input slot at one zeroed buffer and follows
 * the mute value through its own listener, which the destructor removes. The callback reads only
 * the flag that this listener keeps.
 */
#include "StandaloneHolder.h"

namespace
{
bool allPresent (const float* const* channels, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        if (channels[i] == nullptr)
            return false;
    return true;
}
} // namespace

StandaloneHolder::StandaloneHolder (juce::PropertySet* settings, bool takeOwnershipOfSettings)
    : juce::StandalonePluginHolder (settings, takeOwnershipOfSettings, juce::String(), nullptr,
                                    juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), false)
{
    // calloc zeroes the block, so nothing ever has to clear it before muted blocks read from it.
    silence.calloc ((size_t) maxMutedFrames);
    silentInputs.fill (silence.get());
    auto& mute = getMuteInputValue();
    inputMuted = (bool) mute.getValue();
    mute.addListener (&muteFollower);
}

StandaloneHolder::~StandaloneHolder()
{
    getMuteInputValue().removeListener (&muteFollower);
}

void StandaloneHolder::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                         int numOutputs, int numSamples,
                                                         const juce::AudioIODeviceCallbackContext& context)
{
    const bool muted = inputMuted.load();
    const bool silenceFits = numInputs <= maxMutedChannels && numSamples <= maxMutedFrames;
    // A muted block is fed from silentInputs, so it must fit: at most 64 channels and 16384
    // frames. Null inputs matter only when unmuted, since muted inputs are never read. Any block
    // that fails clears the outputs that exist and never reaches the player.
    if (! allPresent (outputs, numOutputs) || (! muted && ! allPresent (inputs, numInputs)) || (muted && ! silenceFits))
    {
        for (int i = 0; i < numOutputs; ++i)
            if (outputs[i] != nullptr)
                juce::FloatVectorOperations::clear (outputs[i], numSamples);
        return;
    }
    player.audioDeviceIOCallbackWithContext (muted ? silentInputs.data() : inputs, numInputs, outputs, numOutputs,
                                             numSamples, context);
}
