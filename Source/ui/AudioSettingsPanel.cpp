#include "ui/AudioSettingsPanel.h"

#include "run/JackMidiOutput.h"
#include "run/MidiOutputRoute.h"
#include "ui/EditorStyle.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <array>

namespace
{
// Draws the settings panel's buttons, tick box and combo boxes in the editor's dark-and-gold style.
class MinimalAudioSettingsLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    MinimalAudioSettingsLookAndFeel()
    {
        setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff11130f));
        setColour (juce::PopupMenu::textColourId, cream);
        setColour (juce::PopupMenu::highlightedBackgroundColourId, optionsGold.withAlpha ((juce::uint8) 0x38));
        setColour (juce::PopupMenu::highlightedTextColourId, cream);
    }

    ~MinimalAudioSettingsLookAndFeel() override = default;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override
    {
        const auto r = button.getLocalBounds().toFloat().reduced (0.5f);
        g.setColour (black.withAlpha ((juce::uint8) 0x85));
        g.fillRoundedRectangle (r, 3.0f);

        const float overlay = shouldDrawButtonAsDown ? 0.2f : (shouldDrawButtonAsHighlighted ? 0.13f : 0.0f);
        if (overlay > 0.0f)
        {
            g.setColour (optionsGold.withAlpha (overlay));
            g.fillRoundedRectangle (r, 3.0f);
        }

        g.setColour (optionsGold.withAlpha ((juce::uint8) (button.isEnabled() ? 0xeb : 0x52)));
        g.drawRoundedRectangle (r, 3.0f, 1.0f);
    }

    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override
    {
        return boldFont (std::min ((float) buttonHeight * 0.48f, 11.5f));
    }

    void drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool) override
    {
        const auto colourId = button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId;
        g.setColour (button.findColour (colourId).withAlpha ((juce::uint8) (button.isEnabled() ? 0xff : 0x57)));
        g.setFont (getTextButtonFont (button, button.getHeight()));
        g.drawFittedText (button.getButtonText(),
                          { 5, 1, std::max (button.getWidth() - 10, 0), std::max (button.getHeight() - 2, 0) },
                          juce::Justification::centred, 1, 0.78f);
    }

    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted, bool) override
    {
        drawTickBox (g, button, 0.0f, (float) (button.getHeight() - 16) * 0.5f, 16.0f, 16.0f,
                     button.getToggleState(), button.isEnabled(), shouldDrawButtonAsHighlighted, false);

        g.setColour (button.findColour (juce::ToggleButton::textColourId));
        g.setFont (boldFont (11.5f));
        g.drawFittedText (button.getButtonText(), { 24, 0, std::max (button.getWidth() - 24, 0), button.getHeight() },
                          juce::Justification::centredLeft, 1, 0.82f);
    }

    void drawTickBox (juce::Graphics& g, juce::Component&, float x, float y, float w, float h,
                      bool ticked, bool isEnabled, bool shouldDrawButtonAsHighlighted, bool) override
    {
        const float k = isEnabled ? 1.0f : 0.34f;
        const juce::Rectangle<float> box (x + 0.5f, y + 0.5f, std::max (w - 1.0f, 0.0f), std::max (h - 1.0f, 0.0f));

        g.setColour (black.withAlpha (0.54f * k));
        g.fillRoundedRectangle (box, 3.0f);
        if (shouldDrawButtonAsHighlighted)
        {
            g.setColour (optionsGold.withAlpha (0.12f * k));
            g.fillRoundedRectangle (box, 3.0f);
        }
        g.setColour (optionsGold.withAlpha ((ticked ? 0.92f : 0.46f) * k));
        g.drawRoundedRectangle (box, 3.0f, 1.2f);

        if (ticked)
        {
            const auto tick = getTickShape (0.72f);
            g.setColour (optionsGold.withAlpha (0.96f * k));
            g.fillPath (tick, tick.getTransformToScaleToFit (box.reduced (4.5f), false));
        }
    }

    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                       int, int, int, int, juce::ComboBox& box) override
    {
        const bool enabled = box.isEnabled();
        const auto outline = box.hasKeyboardFocus (true) ? optionsGold : optionsGold.withAlpha ((juce::uint8) 0xc2);
        const juce::Rectangle<float> r (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f);

        g.setColour (black.withAlpha ((juce::uint8) (enabled ? 0x94 : 0x47)));
        g.fillRoundedRectangle (r, 3.0f);
        if (isButtonDown)
        {
            g.setColour (optionsGold.withAlpha ((juce::uint8) 0x1a));
            g.fillRoundedRectangle (r, 3.0f);
        }
        g.setColour (outline);
        g.drawRoundedRectangle (r, 3.0f, 1.2f);

        const float w = (float) width, midY = (float) height * 0.5f;
        juce::Path arrow;
        arrow.startNewSubPath (w - 22.5f, midY - 1.5f);
        arrow.lineTo (w - 19.0f, midY + 2.0f);
        arrow.lineTo (w - 15.5f, midY - 1.5f);
        g.setColour (optionsGold.withAlpha ((juce::uint8) (enabled ? 0xf2 : 0x47)));
        g.strokePath (arrow, juce::PathStrokeType (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }

    juce::Font getComboBoxFont (juce::ComboBox& box) override
    {
        return boldFont (std::min ((float) box.getHeight() * 0.58f, 12.5f));
    }

    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override
    {
        label.setBounds (9, 1, box.getWidth() - 34, box.getHeight() - 2);
        label.setFont (getComboBoxFont (box));
        label.setJustificationType (juce::Justification::centredLeft);
    }
};

//==============================================================================
// The compact audio settings drawn over the editor. Every choice applies at once; OK stores
// the result, Cancel puts back the set-up and muting that were in force when it opened.
class MinimalAudioSettingsComponent final : public juce::Component,
                                            private juce::ChangeListener,
                                            private juce::Timer
{
public:
    MinimalAudioSettingsComponent (juce::StandalonePluginHolder& holder, std::function<void()> closeCallback,
                                   std::function<void()> midiOutputCallback)
        : pluginHolder (holder),
          deviceManager (holder.deviceManager),
          initialSetup (holder.deviceManager.getAudioDeviceSetup()),
          initialMuteInput ((bool) holder.getMuteInputValue().getValue()),
          initialMidiOutput (holder.deviceManager.getDefaultMidiOutputIdentifier()),
          initialJackMidi (isJackMidiChosen (holder)),
          onClose (std::move (closeCallback)),
          onMidiOutputChanged (std::move (midiOutputCallback))
    {
        setOpaque (false);
        setInterceptsMouseClicks (true, true);
        setLookAndFeel (&panelLookAndFeel);

        for (auto* label : { &feedbackLabel, &outputLabel, &inputLabel, &inputChannelLabel, &sampleRateLabel, &bufferSizeLabel, &midiOutputLabel })
            configureLabel (*label);

        for (auto* button : { &okButton, &cancelButton })
        {
            button->setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
            button->setColour (juce::TextButton::buttonOnColourId, juce::Colours::transparentBlack);
            button->setColour (juce::TextButton::textColourOffId, optionsGold);
            button->setColour (juce::TextButton::textColourOnId, optionsGold);
        }
        for (auto* box : { &outputDeviceBox, &inputDeviceBox, &inputChannelBox, &sampleRateBox, &bufferSizeBox, &midiOutputBox })
        {
            box->setColour (juce::ComboBox::backgroundColourId, black.withAlpha ((juce::uint8) 0x94));
            box->setColour (juce::ComboBox::outlineColourId, optionsGold.withAlpha ((juce::uint8) 0xc2));
            box->setColour (juce::ComboBox::textColourId, cream);
            box->setColour (juce::ComboBox::arrowColourId, optionsGold);
        }
        muteInputToggle.setColour (juce::ToggleButton::textColourId, juce::Colour (0xf0f6f1e2));
        muteInputToggle.setColour (juce::ToggleButton::tickColourId, optionsGold);
        muteInputToggle.setColour (juce::ToggleButton::tickDisabledColourId, optionsGold.withAlpha ((juce::uint8) 0x57));

        muteInputToggle.setClickingTogglesState (true);
        muteInputToggle.getToggleStateValue().referTo (pluginHolder.getMuteInputValue());

        for (auto row : rows())
        {
            addAndMakeVisible (row.label);
            addAndMakeVisible (row.control);
        }
        addAndMakeVisible (okButton);
        addAndMakeVisible (cancelButton);
        midiPortLabel.setJustificationType (juce::Justification::centredLeft);
        midiPortLabel.setColour (juce::Label::textColourId, juce::Colour (0xf0f6f1e2));
        midiPortLabel.setFont (boldFont (11.5f));
        addChildComponent (midiPortLabel);

        outputDeviceBox.onChange = [this] { changeAudioDevice (false); };
        inputDeviceBox.onChange = [this] { changeAudioDevice (true); };
        inputChannelBox.onChange = [this] { inputChannelChosen(); };
        sampleRateBox.onChange = [this] { sampleRateChosen(); };
        bufferSizeBox.onChange = [this] { bufferSizeChosen(); };
        midiOutputBox.onChange = [this] { midiOutputChosen(); };
        okButton.onClick = [this] { confirm(); };
        cancelButton.onClick = [this] { cancel(); };

        deviceManager.addChangeListener (this);
        if (auto* type = findDeviceType())
            scanDevices (*type);
        updateControls();
    }

    // Closing the window or quitting with the panel open counts as Cancel.
    ~MinimalAudioSettingsComponent() override
    {
        stopTimer();
        setLookAndFeel (nullptr);
        deviceManager.removeChangeListener (this);
        if (! finished)
            restoreInitialState();
    }

    void paint (juce::Graphics& g) override
    {
        const int w = getWidth();
        const auto band = bandBounds();
        paintPanelCard (g, band);

        const int innerWidth = std::max (w - 88, 0);
        g.setColour (optionsGold.withAlpha ((juce::uint8) 0xf0));
        g.setFont (boldFont (11.5f));
        g.drawFittedText ("SETTINGS", { 44, band.getY() + 12, innerWidth, std::min (std::max (band.getHeight() - 24, 0), 16) },
                          juce::Justification::centred, 1, 0.76f);

        g.setColour (optionsGold.withAlpha ((juce::uint8) 0x33));
        g.drawHorizontalLine (okButton.getY() - 7, 44.0f, 44.0f + (float) innerWidth);
    }

    void resized() override
    {
        const auto band = bandBounds();
        juce::Rectangle<int> area (44, band.getY() + 12, std::max (getWidth() - 88, 0), std::max (band.getHeight() - 24, 0));
        area.removeFromTop (14);
        area.removeFromTop (4);

        auto buttonRow = area.removeFromBottom (20);
        area.removeFromBottom (8);
        cancelButton.setBounds (buttonRow.removeFromRight (72));
        buttonRow.removeFromRight (8);
        okButton.setBounds (buttonRow.removeFromRight (58));
        buttonRow.removeFromRight (8);
        midiPortLabel.setBounds (buttonRow);

        bool first = true;
        for (auto row : rows())
        {
            if (! first)
                area.removeFromTop (2);
            first = false;
            auto line = area.removeFromTop (17);
            row.label.setBounds (line.removeFromLeft (122));
            line.removeFromLeft (9);
            row.control.setBounds (line);
        }
    }

private:
    struct Row { juce::Label& label; juce::Component& control; };

    std::array<Row, 7> rows()
    {
        return { { { feedbackLabel, muteInputToggle }, { outputLabel, outputDeviceBox }, { inputLabel, inputDeviceBox },
                   { inputChannelLabel, inputChannelBox }, { sampleRateLabel, sampleRateBox }, { bufferSizeLabel, bufferSizeBox },
                   { midiOutputLabel, midiOutputBox } } };
    }

    juce::Rectangle<int> bandBounds() const { return panelBandBounds (getLocalBounds()); }

    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        updateControls();
    }

    static void configureLabel (juce::Label& label)
    {
        label.setJustificationType (juce::Justification::centredRight);
        label.setColour (juce::Label::textColourId, juce::Colour (0xf0f6f1e2));
        label.setFont (boldFont (11.5f));
    }

    // The processor's input width as built, not its current layout: the framework's player
    // changes that layout while a device restarts, so reading it here would depend on timing.
    int processorInputWidth() const
    {
        auto* bus = pluginHolder.processor != nullptr ? pluginHolder.processor->getBus (true, 0) : nullptr;
        return bus != nullptr ? bus->getDefaultLayout().size() : 0;
    }

    // The manager's current device type, or else its first one made current.
    juce::AudioIODeviceType* findDeviceType()
    {
        auto* type = deviceManager.getCurrentDeviceTypeObject();
        if (type == nullptr)
        {
            const auto& types = deviceManager.getAvailableDeviceTypes();
            if (! types.isEmpty())
            {
                type = types.getFirst();
                deviceManager.setCurrentAudioDeviceType (type->getTypeName(), true);
            }
        }
        return type;
    }

    // A scan whose JACK client could not open (a server slow to answer) leaves the type with no
    // devices. The manager then takes the open device for gone and closes it the next time its
    // channels change, even from inside that device's own open(): such a scan is made once more.
    void scanDevices (juce::AudioIODeviceType& type)
    {
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            type.scanForDevices();
            if (listsOpenDevice (type))
                return;
        }
    }

    // As the manager checks it: the open device's name is among the type's inputs or outputs.
    bool listsOpenDevice (const juce::AudioIODeviceType& type) const
    {
        auto* device = deviceManager.getCurrentAudioDevice();
        if (device == nullptr || device->getTypeName() != type.getTypeName())
            return true;
        return type.getDeviceNames (true).contains (device->getName())
            || type.getDeviceNames (false).contains (device->getName());
    }

    void updateControls()
    {
        const juce::ScopedValueSetter<bool> updating (isUpdating, true);

        // The lists come from the scan made as the panel opened or before the last device choice:
        // not one per broadcast, which on JACK opens and closes a client while the device restarts.
        auto* type = findDeviceType();

        updateDeviceBox (outputDeviceBox, type, false);
        updateDeviceBox (inputDeviceBox, type, true);

        const auto setup = deviceManager.getAudioDeviceSetup();
        auto* device = deviceManager.getCurrentAudioDevice();

        inputChannelBox.clear (juce::dontSendNotification);
        if (device == nullptr || setup.inputDeviceName.isEmpty() || processorInputWidth() <= 0)
        {
            inputChannelBox.setEnabled (false);
            inputChannelBox.setText ("No input", juce::dontSendNotification);
        }
        else if (const auto names = device->getInputChannelNames(); names.isEmpty())
        {
            inputChannelBox.setEnabled (false);
            inputChannelBox.setText ("No channels", juce::dontSendNotification);
        }
        else
        {
            // The processor is stereo: a pair feeds its two sides, and the framework's player copies
            // a single channel to both, which the item says.
            inputChannelBox.setEnabled (true);
            const bool stereoProcessor = processorInputWidth() >= 2;
            const int numPairs = stereoProcessor ? names.size() / 2 : 0;
            for (int pair = 0; pair < numPairs; ++pair)
                inputChannelBox.addItem ("Inputs " + juce::String (2 * pair + 1) + " + " + juce::String (2 * pair + 2),
                                         pairIdBase + 2 * pair);
            for (int i = 0; i < names.size(); ++i)
            {
                const auto number = juce::String (i + 1);
                const auto name = names[i].trim();
                inputChannelBox.addItem (number + ": " + (name.isEmpty() ? "Input " + number : name)
                                             + (stereoProcessor ? " (mono on both sides)" : ""),
                                         channelIdBase + i);
            }

            const auto& active = setup.inputChannels;
            const int lowest = active.findNextSetBit (0);
            if (active.countNumberOfSetBits() == 1 && lowest < names.size())
                inputChannelBox.setSelectedId (channelIdBase + lowest, juce::dontSendNotification);
            else if (active.countNumberOfSetBits() == 2 && lowest % 2 == 0 && active[lowest + 1] && lowest / 2 < numPairs)
                inputChannelBox.setSelectedId (pairIdBase + lowest, juce::dontSendNotification);
            else
                inputChannelBox.setText (active.isZero() ? "No active channel" : "Multiple channels", juce::dontSendNotification);
        }

        sampleRateBox.clear (juce::dontSendNotification);
        bufferSizeBox.clear (juce::dontSendNotification);
        if (device != nullptr)
        {
            for (auto rate : device->getAvailableSampleRates())
                if (const int r = juce::roundToInt (rate); r > 0)
                    sampleRateBox.addItem (juce::String (r) + " Hz", r);
            sampleRateBox.setText (juce::String (juce::roundToInt (device->getCurrentSampleRate())) + " Hz", juce::dontSendNotification);

            const double rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
            for (auto size : device->getAvailableBufferSizes())
                if (size > 0)
                    bufferSizeBox.addItem (juce::String (size) + " samples (" + juce::String ((double) size * 1000.0 / rate, 1) + " ms)", size);
            bufferSizeBox.setSelectedId (device->getCurrentBufferSizeSamples(), juce::dontSendNotification);
        }
        sampleRateBox.setEnabled (device != nullptr);
        bufferSizeBox.setEnabled (device != nullptr);
        updateMidiOutputBox();
    }

    // Where a note run's notes go: the framework's outputs, and on a JACK device a JACK MIDI
    // port. Without either (no ALSA sequencer, say) the box says so.
    void updateMidiOutputBox()
    {
        midiOutputBox.clear (juce::dontSendNotification);
        midiOutputs = juce::MidiOutput::getAvailableDevices();
        for (int i = 0; i < midiOutputs.size(); ++i)
            midiOutputBox.addItem (midiOutputs[i].name, i + 1);
        const bool onJack = isAudioOnJack (pluginHolder);
        if (onJack)
            midiOutputBox.addItem (jackMidiItemName (pluginHolder), jackMidiId);
        updateMidiPortLabel();
        midiOutputBox.setEnabled (midiOutputBox.getNumItems() > 0);
        if (midiOutputBox.getNumItems() == 0)
        {
            midiOutputBox.setText ("No MIDI outputs", juce::dontSendNotification);
            return;
        }
        midiOutputBox.addItem ("<< none >>", -1);
        int selected = -1;
        if (isJackMidiChosen (pluginHolder))
            selected = onJack ? jackMidiId : -1;
        else
            for (int i = 0; i < midiOutputs.size(); ++i)
                if (midiOutputs[i].identifier == deviceManager.getDefaultMidiOutputIdentifier())
                    selected = i + 1;
        midiOutputBox.setSelectedId (selected, juce::dontSendNotification);
    }

    // With the JACK MIDI output chosen, the line beside OK names what its port feeds. Connections
    // change in patchbays without a word to the app, so it is asked again while the panel is open.
    void updateMidiPortLabel()
    {
        auto* jack = isJackMidiChosen (pluginHolder) ? jackMidiOutputOf (pluginHolder) : nullptr;
        midiPortLabel.setVisible (jack != nullptr);
        if (jack == nullptr)
        {
            stopTimer();
            return;
        }
        const auto connections = jack->getConnections();
        midiPortLabel.setText (connections.isEmpty() ? "MIDI port not connected"
                                                     : "MIDI port to " + connections.joinIntoString (", "),
                               juce::dontSendNotification);
        if (! isTimerRunning())
            startTimer (250);
    }

    void timerCallback() override { updateMidiPortLabel(); }

    void midiOutputChosen()
    {
        const int id = midiOutputBox.getSelectedId();
        if (isUpdating || id == 0)
            return;
        chooseJackMidi (pluginHolder, id == jackMidiId);
        deviceManager.setDefaultMidiOutputDevice (id > 0 && id <= midiOutputs.size() ? midiOutputs[id - 1].identifier : juce::String());
        if (onMidiOutputChanged)
            onMidiOutputChanged();
        updateControls();
    }

    void updateDeviceBox (juce::ComboBox& box, juce::AudioIODeviceType* type, bool isInput)
    {
        box.clear (juce::dontSendNotification);
        if (type == nullptr)
        {
            box.setEnabled (false);
            return;
        }

        box.setEnabled (isInput ? type->hasSeparateInputsAndOutputs() && processorInputWidth() > 0
                                : pluginHolder.getNumOutputChannels() > 0);

        const auto names = type->getDeviceNames (isInput);
        for (int i = 0; i < names.size(); ++i)
            box.addItem (names[i], i + 1);
        box.addItem ("<< none >>", -1);

        const auto setup = deviceManager.getAudioDeviceSetup();
        const auto& current = isInput ? setup.inputDeviceName : setup.outputDeviceName;
        int selected = -1;
        for (int i = 0; i < box.getNumItems(); ++i)
        {
            if (box.getItemText (i) == current)
            {
                selected = box.getItemId (i);
                break;
            }
        }
        box.setSelectedId (selected, juce::dontSendNotification);
    }

    void applySetup (const juce::AudioDeviceManager::AudioDeviceSetup& setup)
    {
        const auto error = deviceManager.setAudioDeviceSetup (setup, true);
        if (error.isNotEmpty())
            showError (error);
        updateControls();
    }

    static void showError (const juce::String& error)
    {
        juce::AlertWindow::showAsync (juce::MessageBoxOptions::makeOptionsOk (juce::MessageBoxIconType::WarningIcon,
                                                                              "Audio Settings", error),
                                      nullptr);
    }

    void changeAudioDevice (bool isInput)
    {
        if (isUpdating)
            return;

        auto* type = findDeviceType();
        if (type == nullptr)
            return;
        scanDevices (*type);

        auto setup = deviceManager.getAudioDeviceSetup();
        auto& box = isInput ? inputDeviceBox : outputDeviceBox;
        const auto name = box.getSelectedId() == -1 ? juce::String() : box.getText();

        if (isInput)
        {
            setup.inputDeviceName = name;
            setup.useDefaultInputChannels = true;
        }
        else
        {
            setup.outputDeviceName = name;
            setup.useDefaultOutputChannels = true;
            if (! type->hasSeparateInputsAndOutputs())
                setup.inputDeviceName = name;
        }
        applySetup (setup);
    }

    void inputChannelChosen()
    {
        const int id = inputChannelBox.getSelectedId();
        if (isUpdating || id < channelIdBase)
            return;

        auto setup = deviceManager.getAudioDeviceSetup();
        setup.inputChannels.clear();
        if (id >= pairIdBase)
            setup.inputChannels.setRange (id - pairIdBase, 2, true);
        else
            setup.inputChannels.setBit (id - channelIdBase);
        setup.useDefaultInputChannels = false;
        applySetup (setup);
    }

    void sampleRateChosen()
    {
        applyChosenValue (sampleRateBox, [] (auto& setup, int id) { setup.sampleRate = id; });
    }

    void bufferSizeChosen()
    {
        applyChosenValue (bufferSizeBox, [] (auto& setup, int id) { setup.bufferSize = id; });
    }

    // The rate and buffer boxes carry their value as the item id.
    template <typename SetValue>
    void applyChosenValue (juce::ComboBox& box, SetValue&& setValue)
    {
        const int id = box.getSelectedId();
        if (isUpdating || id < 1)
            return;

        auto setup = deviceManager.getAudioDeviceSetup();
        setValue (setup, id);
        applySetup (setup);
    }

    void confirm()
    {
        finished = true;
        pluginHolder.saveAudioDeviceState();
        if (onClose)
            onClose();
    }

    void cancel()
    {
        finished = true;
        if (const auto error = restoreInitialState(); error.isNotEmpty())
            showError (error);
        if (onClose)
            onClose();
    }

    // Puts back the muting and the set-up in force when the panel opened, and stores them.
    juce::String restoreInitialState()
    {
        pluginHolder.getMuteInputValue().setValue (initialMuteInput);
        chooseJackMidi (pluginHolder, initialJackMidi);
        deviceManager.setDefaultMidiOutputDevice (initialMidiOutput);
        if (onMidiOutputChanged)
            onMidiOutputChanged();

        // Nothing changed: applying it again would store it, over a saved set-up whose devices
        // were missing at start.
        if (deviceManager.getAudioDeviceSetup() == initialSetup)
        {
            pluginHolder.saveAudioDeviceState();
            return {};
        }

        // The manager opens as many default channels as the last explicit set held: after a
        // single channel was chosen, the default set would come back with one channel only.
        // Applying the channels that were open first makes it count them again.
        if (initialSetup.useDefaultInputChannels || initialSetup.useDefaultOutputChannels)
        {
            auto explicitSetup = initialSetup;
            explicitSetup.useDefaultInputChannels = explicitSetup.useDefaultOutputChannels = false;
            deviceManager.setAudioDeviceSetup (explicitSetup, true);
        }
        const auto error = deviceManager.setAudioDeviceSetup (initialSetup, true);
        pluginHolder.saveAudioDeviceState();
        return error;
    }

    // Item ids of the channel box: single channels from 1000, pairs from 2000 (by first channel).
    static constexpr int channelIdBase = 1000, pairIdBase = 2000;
    // The MIDI box's JACK item; the framework's outputs are 1 to their count.
    static constexpr int jackMidiId = 900;

    MinimalAudioSettingsLookAndFeel panelLookAndFeel;
    juce::StandalonePluginHolder& pluginHolder;
    juce::AudioDeviceManager& deviceManager;
    juce::AudioDeviceManager::AudioDeviceSetup initialSetup;
    bool initialMuteInput;
    juce::String initialMidiOutput;
    bool initialJackMidi;
    std::function<void()> onClose, onMidiOutputChanged;
    juce::Array<juce::MidiDeviceInfo> midiOutputs;

    juce::Label feedbackLabel { {}, "Feedback Loop:" };
    juce::ToggleButton muteInputToggle { "Mute audio input" };
    juce::Label outputLabel { {}, "Output:" };
    juce::ComboBox outputDeviceBox;
    juce::Label inputLabel { {}, "Input:" };
    juce::ComboBox inputDeviceBox;
    juce::Label inputChannelLabel { {}, "Input channel:" };
    juce::ComboBox inputChannelBox;
    juce::Label sampleRateLabel { {}, "Sample rate:" };
    juce::ComboBox sampleRateBox;
    juce::Label bufferSizeLabel { {}, "Buffer size:" };
    juce::ComboBox bufferSizeBox;
    juce::Label midiOutputLabel { {}, "MIDI output:" };
    juce::ComboBox midiOutputBox;
    juce::TextButton okButton { "OK" }, cancelButton { "Cancel" };
    juce::Label midiPortLabel;
    bool isUpdating = false;
    bool finished = false; // OK or Cancel done

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MinimalAudioSettingsComponent)
};
} // namespace

juce::Rectangle<int> panelBandBounds (juce::Rectangle<int> editor)
{
    const int top = std::min (editor.getHeight(), 69);
    return { 0, top, editor.getWidth(), std::max (editor.getHeight() - 30 - top, 0) };
}

void paintPanelCard (juce::Graphics& g, juce::Rectangle<int> band)
{
    g.setColour (black.withAlpha ((juce::uint8) 0xb8));
    g.fillRect (band);
    const auto card = band.reduced (7).toFloat();
    g.setColour (juce::Colour (0x1ff2e8d1));
    g.fillRoundedRectangle (card, 8.0f);
    g.setColour (optionsGold);
    g.drawRoundedRectangle (card, 8.0f, 1.0f);
}

std::unique_ptr<juce::LookAndFeel> createPanelLookAndFeel()
{
    return std::make_unique<MinimalAudioSettingsLookAndFeel>();
}

std::unique_ptr<juce::Component> createAudioSettingsPanel (juce::StandalonePluginHolder& holder,
                                                           std::function<void()> onClose,
                                                           std::function<void()> onMidiOutputChanged)
{
    return std::make_unique<MinimalAudioSettingsComponent> (holder, std::move (onClose), std::move (onMidiOutputChanged));
}
