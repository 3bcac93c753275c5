#include "PluginEditor.h"
#include "ui/EditorStyle.h"

using Editor = OstrelautosamplerAudioProcessorEditor;

namespace
{
float propertyAsFloat (const juce::Component& c, const juce::Identifier& name, float fallback)
{
    return (float) (double) c.getProperties().getWithDefault (name, fallback);
}

bool propertyAsBool (const juce::Component& c, const juce::Identifier& name)
{
    return (bool) c.getProperties().getWithDefault (name, false);
}
} // namespace

void Editor::HeaderControlLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                             bool isMouseOver, bool isButtonDown)
{
    const auto r = button.getLocalBounds().toFloat().reduced (0.5f);
    const float corner = propertyAsFloat (button, "buttonCornerSize", 3.0f);
    const auto on = button.findColour (juce::TextButton::buttonOnColourId);
    const auto accent = propertyAsBool (button, "borderUsesButtonColour") ? button.findColour (juce::TextButton::buttonColourId)
                                                                          : controlBlue;
    const bool enabled = button.isEnabled();

    juce::Colour outline;
    if (button.getToggleState())
    {
        g.setColour (on.withMultipliedAlpha (propertyAsFloat (button, "activeFillAlpha", 0.14f)));
        g.fillRoundedRectangle (r, corner);
        outline = on.withMultipliedAlpha (0.92f);
    }
    else
    {
        outline = accent.withMultipliedAlpha (enabled ? propertyAsFloat (button, "borderAlpha", 0.88f) : 0.32f);
        if (! propertyAsBool (button, "transparentFill"))
        {
            g.setColour (juce::Colour (0x9e020304));
            g.fillRoundedRectangle (r, corner);
        }
    }

    if (enabled && (isMouseOver || isButtonDown))
    {
        const float k = isButtonDown ? propertyAsFloat (button, "pressedFillAlpha", 0.22f)
                                     : propertyAsFloat (button, "hoverFillAlpha", 0.13f);
        if (k > 0.0f)
        {
            g.setColour (accent.withMultipliedAlpha (k));
            g.fillRoundedRectangle (r, corner);
        }
    }

    g.setColour (outline);
    g.drawRoundedRectangle (r, corner, 1.0f);
}

juce::Font Editor::HeaderControlLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    return boldFont (juce::jlimit (10.0f, 16.0f, 0.43f * (float) buttonHeight));
}

void Editor::HeaderControlLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const bool enabled = button.isEnabled();
    const auto textColour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                                       : juce::TextButton::textColourOffId)
                                .withMultipliedAlpha (enabled ? 1.0f : 0.42f);
    const int w = button.getWidth(), h = button.getHeight();
    const juce::Rectangle<int> area (4, 2, std::max (0, w - 8), std::max (0, h - 4));
    const auto text = button.getButtonText().toUpperCase();
    const auto* caption = button.getProperties().getVarPointer ("panelLabel");

    if (caption == nullptr)
    {
        g.setFont (getTextButtonFont (button, h));
        g.setColour (textColour);
        g.drawFittedText (text, area, juce::Justification::centred, 1, 0.75f);
        return;
    }

    const int captionHeight = std::min (9, area.getHeight());
    g.setFont (plainFont (8.0f));
    g.setColour (juce::Colour (enabled ? 0xd686c1d9 : 0x5786c1d9));
    g.drawFittedText (caption->toString().toUpperCase(), { 4, 2, area.getWidth(), captionHeight },
                      juce::Justification::centred, 1, 0.75f);
    g.setFont (boldFont (12.0f));
    g.setColour (textColour);
    g.drawFittedText (text, { 4, 2 + captionHeight, area.getWidth(), area.getHeight() - captionHeight },
                      juce::Justification::centred, 1, 0.72f);
}

void Editor::HeaderControlLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    if (propertyAsBool (label, "valueLabel"))
    {
        const auto r = label.getLocalBounds().toFloat().reduced (0.5f);
        g.setColour (juce::Colour (0xd105070a));
        g.fillRoundedRectangle (r, 3.0f);
        g.setColour (juce::Colour (0xd92b4f63));
        g.drawRoundedRectangle (r, 3.0f, 1.0f);
    }

    g.setFont (getLabelFont (label));
    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (label.isEnabled() ? 1.0f : 0.42f));
    g.drawFittedText (label.getText(), { 3, 0, std::max (0, label.getWidth() - 6), std::max (0, label.getHeight()) },
                      label.getJustificationType(), 1, 0.78f);
}

juce::Font Editor::HeaderControlLookAndFeel::getLabelFont (juce::Label& label)
{
    return propertyAsBool (label, "valueLabel") ? boldFont (13.0f) : plainFont (9.0f);
}
