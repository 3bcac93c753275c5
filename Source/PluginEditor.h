#pragma once

#include "PluginProcessor.h"

class OstrelautosamplerAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit OstrelautosamplerAudioProcessorEditor (OstrelautosamplerAudioProcessor&);
    ~OstrelautosamplerAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;

private:
    OstrelautosamplerAudioProcessor& processorRef;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstrelautosamplerAudioProcessorEditor)
};
