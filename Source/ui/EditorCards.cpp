#include "PluginEditor.h"
#include "ui/EditorStyle.h"

using Editor = OstrelautosamplerAudioProcessorEditor;

// The cards the editor shows over its panel: the About overlay and the notice.
void Editor::AboutOverlayComponent::mouseDown (const juce::MouseEvent&)
{
    if (owner.aboutOverlayShown)
    {
        owner.aboutOverlayShown = false;
        repaint();
    }
}

void Editor::AboutOverlayComponent::paint (juce::Graphics& g)
{
    const float a = juce::jlimit (0.0f, 1.0f, owner.aboutOverlayAlpha);
    const auto panel = owner.panelBounds;
    if (panel.getWidth() <= 0 || panel.getHeight() <= 0 || a <= 0.0f)
        return;

    g.setColour (black.withMultipliedAlpha (0.72f * a));
    g.fillRect (panel);

    const auto card = panel.toFloat().reduced (18.0f, 14.0f).reduced (14.0f, 8.0f);
    g.setColour (juce::Colour (0xf2e8d1u).withAlpha (0.18f * a));
    g.fillRoundedRectangle (card, 10.0f);
    g.setColour (juce::Colour (0xd5bf7au).withAlpha (0.45f * a));
    g.drawRoundedRectangle (card, 10.0f, 1.0f);

    const auto textArea = card.toNearestInt().reduced (16, 14);
    auto area = textArea;
    const auto logoBand = area.removeFromTop (38);
    if (owner.logoDrawable != nullptr)
        owner.logoDrawable->drawWithin (g, logoBand.toFloat(), juce::RectanglePlacement::centred, a);

    const juce::Colour textColour (0xf6f1e2u);
    area.removeFromTop (8);
    g.setFont (plainFont (12.0f));
    g.setColour (textColour.withAlpha (0.95f * a));
    g.drawFittedText ("Version " JucePlugin_VersionString, area.removeFromTop (20), juce::Justification::centred, 1);
    area.removeFromTop (6);
    g.drawFittedText ("Ventora Sampler: play single hits, keep them sorted by loudness, save them as WAV files.",
                      area.removeFromTop (22), juce::Justification::centred, 1);

    g.setFont (plainFont (11.0f));
    g.setColour (textColour.withAlpha (0.85f * a));
    g.drawFittedText ("Made with JUCE. Set in Inter by Rasmus Andersson (SIL Open Font License).",
                      area.removeFromBottom (18), juce::Justification::centred, 1);
}

//==============================================================================
void Editor::NoticeComponent::show (const juce::String& newTitle, const juce::String& newBody,
                                    const juce::StringArray& buttonTexts, std::function<void (const juce::String&)> callback)
{
    title = newTitle;
    body = newBody;
    onChoice = std::move (callback);
    buttons.clear();
    for (const auto& text : buttonTexts)
    {
        auto* b = buttons.add (new juce::TextButton (text));
        owner.configureButton (*b);
        owner.applyOutlinedStyle (*b);
        b->onClick = [this, text]
        {
            // The callback may show another notice, so it is taken before dismissing.
            auto callbackNow = std::move (onChoice);
            dismiss();
            if (callbackNow)
                callbackNow (text);
        };
        addAndMakeVisible (b);
    }
    setVisible (true);
    toFront (false);
    resized();
    repaint();
}

void Editor::NoticeComponent::dismiss()
{
    onChoice = nullptr;
    // Deleted later: dismiss runs inside a button's own click.
    for (auto* b : buttons)
        b->setLookAndFeel (nullptr);
    auto old = std::make_shared<juce::OwnedArray<juce::TextButton>>();
    old->swapWith (buttons);
    for (auto* b : *old)
        b->setVisible (false);
    juce::MessageManager::callAsync ([old] {});
    setVisible (false);
}

juce::TextButton* Editor::NoticeComponent::findButton (const juce::String& text) const
{
    for (auto* b : buttons)
        if (b->getButtonText() == text)
            return b;
    return nullptr;
}

juce::Rectangle<int> Editor::NoticeComponent::cardBounds() const
{
    return owner.panelBounds.reduced (70, 22);
}

void Editor::NoticeComponent::resized()
{
    auto row = cardBounds().reduced (18, 14).removeFromBottom (28);
    for (int i = buttons.size(); --i >= 0;)
    {
        buttons[i]->setBounds (row.removeFromRight (96));
        row.removeFromRight (10);
    }
}

void Editor::NoticeComponent::paint (juce::Graphics& g)
{
    g.setColour (black.withAlpha (0.72f));
    g.fillRect (owner.panelBounds);

    const auto card = cardBounds();
    g.setColour (juce::Colour (0xff11130f));
    g.fillRoundedRectangle (card.toFloat(), 6.0f);
    g.setColour (optionsGold);
    g.drawRoundedRectangle (card.toFloat().reduced (0.5f), 6.0f, 1.0f);

    auto area = card.reduced (18, 14);
    g.setFont (boldFont (15.0f));
    g.setColour (cream);
    g.drawFittedText (title, area.removeFromTop (22), juce::Justification::centredLeft, 1);
    area.removeFromTop (6);
    area.removeFromBottom (36);
    g.setFont (plainFont (12.0f));
    g.setColour (cream.withAlpha (0.85f));
    g.drawFittedText (body, area, juce::Justification::topLeft, 7, 1.0f);
}
