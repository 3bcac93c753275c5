#include "PluginEditor.h"

OstrelautosamplerAudioProcessorEditor::OstrelautosamplerAudioProcessorEditor (OstrelautosamplerAudioProcessor& p)
    : AudioProcessorEditor (&p), processorRef (p)
{
    setSize (700, 304);
}

OstrelautosamplerAudioProcessorEditor::~OstrelautosamplerAudioProcessorEditor() = default;

void OstrelautosamplerAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff101214));
}
