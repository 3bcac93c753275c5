#pragma once

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <array>
#include <atomic>

// The framework's plug-in holder, with every device block checked before the player reads it.
//
// The framework's block-size enforcer hands on as many channels as the device had when it last
// started. Its JACK device counts the connected ports before it takes its callback lock, so a
// callback counted under the old connections can run after the message thread restarted the
// device with more: the channels it never filled are null, and the player would copy from them.
// Such a block is played as silence. The input mute the framework applies is applied here too,
// since this replaces its callback.
class StandaloneHolder final : public juce::StandalonePluginHolder
{
public:
    StandaloneHolder (juce::PropertySet* settings, bool takeOwnershipOfSettings);
    ~StandaloneHolder() override;

    // The device's callback (public, so a test can hand it the blocks a device could).
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override;

    static constexpr int maxMutedChannels = 64;
    static constexpr int maxMutedFrames = 16384;

private:
    // The holder is a value listener already (of the same value, privately): a listener of its own.
    struct MuteFollower final : juce::Value::Listener
    {
        explicit MuteFollower (std::atomic<bool>& mutedFlag) : muted (mutedFlag) {}
        void valueChanged (juce::Value& value) override { muted = (bool) value.getValue(); }
        std::atomic<bool>& muted;
    };

    std::atomic<bool> inputMuted { true };
    MuteFollower muteFollower { inputMuted };
    juce::HeapBlock<float> silence; // maxMutedFrames zeros, never written
    std::array<const float*, maxMutedChannels> silentInputs {};
};
