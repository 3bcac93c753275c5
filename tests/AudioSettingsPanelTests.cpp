// The SETTINGS panel on a real device manager: a framework plug-in holder whose devices are
// the test's own JACK server (or a scripted device type for failures and odd devices).
#include "EditorSupport.h"
#include "StandaloneSupport.h"

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

namespace
{
// The panel's controls, found in its child order: rows of label and control, then OK and Cancel.
struct PanelView
{
    explicit PanelView (juce::Component& panel)
    {
        std::vector<juce::ComboBox*> boxes;
        std::vector<juce::Label*> foundLabels;
        for (auto* child : panel.getChildren())
        {
            if (auto* box = dynamic_cast<juce::ComboBox*> (child))
                boxes.push_back (box);
            else if (auto* toggle = dynamic_cast<juce::ToggleButton*> (child))
                mute = toggle;
            else if (auto* button = dynamic_cast<juce::TextButton*> (child))
                (button->getButtonText() == "OK" ? ok : cancel) = button;
            else if (auto* label = dynamic_cast<juce::Label*> (child))
                foundLabels.push_back (label);
        }
        if (boxes.size() == 5)
        {
            output = boxes[0]; input = boxes[1]; channel = boxes[2]; rate = boxes[3]; buffer = boxes[4];
        }
        labels = foundLabels;
    }

    bool complete() const
    {
        return mute != nullptr && output != nullptr && ok != nullptr && cancel != nullptr && labels.size() == 6;
    }

    static std::vector<std::pair<int, juce::String>> items (const juce::ComboBox& box)
    {
        std::vector<std::pair<int, juce::String>> result;
        for (int i = 0; i < box.getNumItems(); ++i)
            result.emplace_back (box.getItemId (i), box.getItemText (i));
        return result;
    }

    juce::ToggleButton* mute = nullptr;
    juce::ComboBox *output = nullptr, *input = nullptr, *channel = nullptr, *rate = nullptr, *buffer = nullptr;
    juce::TextButton *ok = nullptr, *cancel = nullptr;
    std::vector<juce::Label*> labels;
};

using Items = std::vector<std::pair<int, juce::String>>;

// A holder on a settings file of its own, its processor's editor, and the editor's open panel.
class SettingsPanel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (JackServer::get().isRunning()) << "jackd (dummy backend) did not start: " << JackServer::get().failure();

        juce::PropertiesFile::Options options;
        options.applicationName = "Ventora Sampler Test";
        options.millisecondsBeforeSaving = -1;
        settings = std::make_unique<juce::PropertiesFile> (settingsFile.getFile(), options);
        settings->setValue ("audioSetup", jackSystemSetupXml().get());

        holder = std::make_unique<juce::StandalonePluginHolder> (settings.get(), false, juce::String(), nullptr,
                                                                 juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), false);
        ASSERT_NE (holder->deviceManager.getCurrentAudioDevice(), nullptr) << "the JACK device did not open";
        editor.reset (dynamic_cast<Editor*> (holder->processor->createEditor()));
        ASSERT_NE (editor, nullptr);
        EditorTestAccess::stopTimer (*editor);
        editor->setVisible (true);
    }

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessages (20);
        editor.reset();
        holder.reset();
    }

    PanelView openPanel()
    {
        EditorTestAccess::showSettings (*editor);
        auto* panel = EditorTestAccess::settingsPanel (*editor);
        EXPECT_NE (panel, nullptr);
        PanelView view (*panel);
        EXPECT_TRUE (view.complete());
        return view;
    }

    // Settles the device manager's change broadcasts, which refresh the panel.
    void settle() { pumpMessages (50); }

    bool panelClosed() { return pumpMessagesUntil ([this] { return EditorTestAccess::settingsPanel (*editor) == nullptr; }); }

    juce::AudioDeviceManager& devices() { return holder->deviceManager; }
    bool muted() const { return (bool) holder->getMuteInputValue().getValue(); }

    juce::TemporaryFile settingsFile { ".settings" };
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<Editor> editor;
};

juce::String topAlertTitle()
{
    auto& modal = *juce::ModalComponentManager::getInstance();
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
            return alert->getName();
    return {};
}
} // namespace

TEST_F (SettingsPanel, ShowsTheOpenJackDeviceLaidOutOverTheEditor)
{
    const auto view = openPanel();
    ASSERT_TRUE (view.complete());
    auto* panel = EditorTestAccess::settingsPanel (*editor);
    EXPECT_EQ (panel->getBounds(), editor->getLocalBounds());

    // The header's buttons stay visible above the dimmed band, but clicks there reach the panel.
    for (auto point : { juce::Point<int> (629, 37), juce::Point<int> (542, 37), juce::Point<int> (62, 93) })
        EXPECT_EQ (editor->getComponentAt (point), panel) << point.toString();

    for (auto* box : { view.output, view.input })
    {
        const auto items = PanelView::items (*box);
        ASSERT_GE (items.size(), 2u);
        EXPECT_EQ (items.front(), (std::pair<int, juce::String> (1, "system")));
        EXPECT_EQ (items.back(), (std::pair<int, juce::String> (-1, "<< none >>")));
        EXPECT_EQ (box->getSelectedId(), 1);
        EXPECT_TRUE (box->isEnabled());
    }

    // Both of the processor's input channels are open: the pair.
    EXPECT_EQ (PanelView::items (*view.channel), (Items { { 2000, "Inputs 1 + 2" },
                                                          { 1000, "1: capture_1 (mono on both sides)" },
                                                          { 1001, "2: capture_2 (mono on both sides)" } }));
    EXPECT_EQ (view.channel->getSelectedId(), 2000);
    EXPECT_EQ (view.channel->getText(), "Inputs 1 + 2");

    EXPECT_EQ (PanelView::items (*view.rate), (Items { { 48000, "48000 Hz" } }));
    EXPECT_EQ (view.rate->getText(), "48000 Hz");
    EXPECT_EQ (PanelView::items (*view.buffer), (Items { { 256, "256 samples (5.3 ms)" } }));
    EXPECT_EQ (view.buffer->getSelectedId(), 256);

    EXPECT_FALSE (view.mute->getToggleState());

    const std::pair<juce::Component*, juce::Rectangle<int>> layout[] = {
        { view.labels[0], { 44, 99, 122, 18 } },  { view.mute, { 175, 99, 481, 18 } },
        { view.labels[5], { 44, 204, 122, 18 } }, { view.buffer, { 175, 204, 481, 18 } },
        { view.ok, { 518, 242, 58, 20 } },        { view.cancel, { 584, 242, 72, 20 } },
    };
    for (const auto& [component, bounds] : layout)
        EXPECT_EQ (component->getBounds(), bounds) << component->getName();
}

TEST_F (SettingsPanel, ChannelChoiceOpensOneChannelAndFollowsOutsideChanges)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    view.channel->setSelectedId (1001, juce::sendNotificationSync);
    auto setup = devices().getAudioDeviceSetup();
    EXPECT_FALSE (setup.useDefaultInputChannels);
    EXPECT_EQ (setup.inputChannels.toInteger(), 0b10);
    EXPECT_EQ (view.channel->getSelectedId(), 1001);
    EXPECT_EQ (view.channel->getText(), "2: capture_2 (mono on both sides)");

    // A change made elsewhere reaches the open panel through the manager's broadcast.
    setup.inputChannels.clear();
    ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
    settle();
    EXPECT_EQ (view.channel->getText(), "No active channel");
    EXPECT_EQ (view.channel->getSelectedId(), 0);
}

TEST_F (SettingsPanel, ChannelListChoosesPairsAndSingleChannelsAndShowsTheSetInForce)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    // A choice in the list, and a set made elsewhere: what opens, and what the box reads.
    struct Case { int chosenId; int setElsewhere; int expectedSet; juce::String expectedText; };
    const Case cases[] = {
        { 1000, 0, 0b01, "1: capture_1 (mono on both sides)" },
        { 2000, 0, 0b11, "Inputs 1 + 2" },                        // stereo comes back from the list
        { 1001, 0, 0b10, "2: capture_2 (mono on both sides)" },
        { 0, 0b11, 0b11, "Inputs 1 + 2" },
        { 0, 0b00, 0b00, "No active channel" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expectedText);
        if (c.chosenId != 0)
        {
            view.channel->setSelectedId (c.chosenId, juce::sendNotificationSync);
        }
        else
        {
            auto setup = devices().getAudioDeviceSetup();
            setup.inputChannels = c.setElsewhere;
            setup.useDefaultInputChannels = false;
            ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
            settle();
        }
        ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().toInteger(), c.expectedSet);
        EXPECT_EQ (view.channel->getText(), c.expectedText);
    }
}

TEST_F (SettingsPanel, ClosingTheWindowWithThePanelOpenCancels)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    view.mute->triggerClick();
    view.channel->setSelectedId (1001, juce::sendNotificationSync);
    ASSERT_TRUE (pumpMessagesUntil ([this] { return muted(); }));
    settings->removeValue ("audioSetup");

    editor.reset(); // what closing the window or quitting does to the editor

    EXPECT_FALSE (muted());
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 0b11);
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("audioInputDeviceName"), "system");
    EXPECT_FALSE (settings->getBoolValue ("shouldMuteInput", true));
}

TEST_F (SettingsPanel, TheWindowSaysWhenNoDeviceOrInputIsOpen)
{
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "");

    devices().closeAudioDevice();
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "No audio device is open: choose one in SETTINGS");

    devices().restartLastAudioDevice();
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "");

    auto setup = devices().getAudioDeviceSetup();
    setup.inputDeviceName = {};
    ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "No audio input is open: choose one in SETTINGS");
}

TEST_F (SettingsPanel, NoInputDeviceLeavesTheChannelBoxReadingNoInput)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    view.input->setSelectedId (-1, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "");
    EXPECT_EQ (devices().getAudioDeviceSetup().outputDeviceName, "system");
    EXPECT_EQ (view.input->getSelectedId(), -1);
    EXPECT_EQ (view.channel->getText(), "No input");
    EXPECT_FALSE (view.channel->isEnabled());
    EXPECT_TRUE (view.rate->isEnabled()); // the output device stays open
}

TEST_F (SettingsPanel, OkStoresTheSetupAndMutingEvenWithoutAChange)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    settings->removeValue ("audioSetup");
    settings->removeValue ("shouldMuteInput");

    view.ok->triggerClick();
    ASSERT_TRUE (panelClosed());
    EXPECT_TRUE (settings->containsKey ("shouldMuteInput"));
    EXPECT_FALSE (settings->getBoolValue ("shouldMuteInput", true));
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("deviceType"), "JACK");
    EXPECT_EQ (stored->getStringAttribute ("audioInputDeviceName"), "system");
}

TEST_F (SettingsPanel, MuteTickMutesAtOnceAndOkStoresIt)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    view.mute->triggerClick();
    ASSERT_TRUE (pumpMessagesUntil ([this] { return muted(); }));
    EXPECT_TRUE (view.mute->getToggleState());

    view.ok->triggerClick();
    ASSERT_TRUE (panelClosed());
    EXPECT_TRUE (settings->getBoolValue ("shouldMuteInput", false));
    EXPECT_TRUE (muted());
}

TEST_F (SettingsPanel, CancelRestoresTheEarlierSetupAndMutingAndStoresThem)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    view.mute->triggerClick();
    view.input->setSelectedId (-1, juce::sendNotificationSync);
    ASSERT_TRUE (pumpMessagesUntil ([this] { return muted(); }));
    ASSERT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "");

    view.cancel->triggerClick();
    ASSERT_TRUE (panelClosed());
    EXPECT_FALSE (muted());
    EXPECT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "system");
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);

    EXPECT_FALSE (settings->getBoolValue ("shouldMuteInput", true));
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("audioInputDeviceName"), "system");
}

TEST_F (SettingsPanel, OpeningHidesTheAboutCardAtOnceAndAgainOnlyRaisesThePanel)
{
    EditorTestAccess::openAbout (*editor);
    for (int i = 0; i < 3; ++i)
        EditorTestAccess::tick (*editor);
    ASSERT_GT (EditorTestAccess::overlayAlpha (*editor), 0.0f);

    openPanel();
    EXPECT_FALSE (EditorTestAccess::aboutShown (*editor));
    EXPECT_EQ (EditorTestAccess::overlayAlpha (*editor), 0.0f);
    EXPECT_FALSE (EditorTestAccess::overlay (*editor).isVisible());

    auto* first = EditorTestAccess::settingsPanel (*editor);
    EditorTestAccess::showSettings (*editor);
    EXPECT_EQ (EditorTestAccess::settingsPanel (*editor), first);
}

//==============================================================================
// The scripted device type: odd channel names, a refused set-up, a device without inputs.
class SettingsPanelOnFakeDevices : public SettingsPanel
{
protected:
    void SetUp() override
    {
        SettingsPanel::SetUp();
        if (HasFatalFailure())
            return;
        devices().addAudioDeviceType (makeFakeDeviceType (behaviour));
        devices().setCurrentAudioDeviceType ("Fake", true);
        ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
        ASSERT_EQ (devices().getCurrentAudioDevice()->getName(), "Fake Interface");
    }

    FakeDeviceBehaviour behaviour;
};

TEST_F (SettingsPanelOnFakeDevices, BlankChannelNamesAreNumberedAndOneChannelIsSelected)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    EXPECT_EQ (PanelView::items (*view.channel),
               (Items { { 2000, "Inputs 1 + 2" }, { 1000, "1: capture_1 (mono on both sides)" },
                        { 1001, "2: Input 2 (mono on both sides)" }, { 1002, "3: capture_3 (mono on both sides)" } }));
    EXPECT_EQ (PanelView::items (*view.rate), (Items { { 44100, "44100 Hz" }, { 48000, "48000 Hz" } }));
    EXPECT_EQ (PanelView::items (*view.buffer), (Items { { 256, "256 samples (5.8 ms)" }, { 512, "512 samples (11.6 ms)" } }));

    view.channel->setSelectedId (1002, juce::sendNotificationSync);
    EXPECT_EQ (view.channel->getText(), "3: capture_3 (mono on both sides)");
    EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 0b100);
}

TEST_F (SettingsPanelOnFakeDevices, SetsTheListDoesNotDescribeReadMultipleChannels)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    for (int set : { 0b101, 0b110, 0b111 })
    {
        auto setup = devices().getAudioDeviceSetup();
        setup.inputChannels = set;
        setup.useDefaultInputChannels = false;
        ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
        settle();
        EXPECT_EQ (view.channel->getText(), "Multiple channels") << set;
        EXPECT_EQ (view.channel->getSelectedId(), 0) << set;
    }
}

TEST_F (SettingsPanelOnFakeDevices, AZeroCurrentRateFiguresBuffersAt48000)
{
    behaviour.reportsZeroRate = true;
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    EXPECT_EQ (PanelView::items (*view.buffer), (Items { { 256, "256 samples (5.3 ms)" }, { 512, "512 samples (10.7 ms)" } }));
}

TEST_F (SettingsPanelOnFakeDevices, AnInputDeviceWithoutChannelsReadsNoChannels)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    view.input->setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "Fake Silent Input");
    EXPECT_EQ (view.channel->getText(), "No channels");
    EXPECT_FALSE (view.channel->isEnabled());
}

TEST_F (SettingsPanelOnFakeDevices, ARefusedSetupRaisesTheAlertAndCancelStillRestores)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    ASSERT_EQ (view.rate->getText(), "44100 Hz");

    behaviour.refusedRate = 48000.0;
    view.rate->setSelectedId (48000, juce::sendNotificationSync);
    ASSERT_TRUE (pumpMessagesUntil ([] { return topAlertTitle().isNotEmpty(); }));
    EXPECT_EQ (topAlertTitle(), "Audio Settings");

    // The controls show what is open now: nothing.
    EXPECT_EQ (devices().getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (view.rate->isEnabled());
    EXPECT_EQ (view.rate->getNumItems(), 0);
    EXPECT_FALSE (view.buffer->isEnabled());
    EXPECT_EQ (view.channel->getText(), "No input");

    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    view.cancel->triggerClick();
    ASSERT_TRUE (panelClosed());
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (devices().getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("deviceType"), "Fake");
}
