// The application object in this process: its window, and a quit request that meets an open
// alert. The app writes its settings under $HOME, which each test points at a folder of its own.
#include "EditorSupport.h"
#include "StandaloneApp.h"
#include "StandaloneSupport.h"

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
class StandaloneApplication : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (JackServer::get().isRunning()) << "jackd (dummy backend) did not start: " << JackServer::get().failure();
        previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

        // A saved set-up on the test's JACK server, and an input saved as muted.
        juce::XmlElement properties ("PROPERTIES");
        auto* setup = properties.createNewChildElement ("VALUE");
        setup->setAttribute ("name", "audioSetup");
        setup->addChildElement (savedSetupXml().release());
        auto* mute = properties.createNewChildElement ("VALUE");
        mute->setAttribute ("name", "shouldMuteInput");
        mute->setAttribute ("val", "1");
        ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (properties.writeTo (settingsFile()));

        app.reset (juce_CreateApplication());
        ASSERT_NE (app, nullptr);
        app->initialise ({});
    }

    void TearDown() override
    {
        if (app != nullptr)
        {
            app->shutdown();
            app.reset();
        }
        setenv ("HOME", previousHome.toRawUTF8(), 1);
    }

    virtual std::unique_ptr<juce::XmlElement> savedSetupXml() const { return jackSystemSetupXml(); }

    juce::File settingsFile() const { return home.getChildFile (".Ventora Sampler/Ventora Sampler.settings"); }

    static Editor* editorIn (juce::StandaloneFilterWindow& window)
    {
        for (auto* child : window.getContentComponent()->getChildren())
            if (auto* e = dynamic_cast<Editor*> (child))
                return e;
        return nullptr;
    }

    static juce::StandaloneFilterWindow* mainWindow()
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = dynamic_cast<juce::StandaloneFilterWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                return w;
        return nullptr;
    }

    static std::vector<juce::TextButton*> visibleOptionsButtons (juce::Component& window)
    {
        std::vector<juce::TextButton*> found;
        for (auto* child : window.getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == "Options" && b->isVisible())
                found.push_back (b);
        return found;
    }

    juce::TemporaryFile homeFolder;
    juce::File home { homeFolder.getFile() };
    juce::String previousHome;
    std::unique_ptr<juce::JUCEApplicationBase> app;
};
} // namespace

TEST_F (StandaloneApplication, WindowIsTheEditorUnderANativeTitleBarWithoutOptions)
{
    auto* window = mainWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Ventora Sampler");
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    EXPECT_EQ (window->getContentComponent()->getBounds(), juce::Rectangle<int> (0, 0, 700, 304));
    EXPECT_EQ (window->getWidth(), 700);
    EXPECT_EQ (window->getHeight(), 304);
    EXPECT_TRUE (visibleOptionsButtons (*window).empty());

    // Input muting saved as on is switched off by the editor; turning it on shows the
    // framework's 30-pixel strip above the editor, turning it off removes it.
    auto& mute = window->getPluginHolder()->getMuteInputValue();
    EXPECT_FALSE ((bool) mute.getValue());
    mute.setValue (true);
    EXPECT_TRUE (pumpMessagesUntil ([window] { return window->getHeight() == 334; })) << window->getHeight();
    EXPECT_EQ (window->getWidth(), 700);
    EXPECT_TRUE (visibleOptionsButtons (*window).empty()); // laid out again, still hidden
    mute.setValue (false);
    EXPECT_TRUE (pumpMessagesUntil ([window] { return window->getHeight() == 304; })) << window->getHeight();
    EXPECT_TRUE (visibleOptionsButtons (*window).empty());
}

TEST_F (StandaloneApplication, QuitRequestDismissesAnOpenAlertSavesAndQuitsOnRetry)
{
    auto* window = mainWindow();
    ASSERT_NE (window, nullptr);
    auto& holder = *window->getPluginHolder();
    auto& processor = dynamic_cast<Processor&> (*holder.processor);
    const auto stateText = [&processor]
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        return state.toBase64Encoding();
    };

    juce::AlertWindow::showAsync (juce::MessageBoxOptions::makeOptionsOk (juce::MessageBoxIconType::WarningIcon, "Audio Settings", "test"),
                                  nullptr);
    ASSERT_TRUE (pumpMessagesUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }));

    processor.setMatrixDimensions (4, 3);
    app->systemRequestedQuit();
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_EQ (holder.settings->getValue ("filterState"), stateText());
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    // The retry saves again: a change made meanwhile is what gets stored.
    processor.setMatrixDimensions (5, 2);
    ASSERT_TRUE (pumpMessagesUntil ([] { return juce::MessageManager::getInstance()->hasStopMessageBeenSent(); }, 3000));
    // The retry rides on a framework timer of 100 ms, which under load can fire early (its
    // countdown may start from the timer thread's last wake-up), so only its effect is checked.
    EXPECT_EQ (holder.settings->getValue ("filterState"), stateText());

    // Shutdown writes every key of the settings file.
    app->shutdown();
    app.reset();
    const auto xml = juce::parseXML (settingsFile());
    ASSERT_NE (xml, nullptr);
    juce::StringArray keys;
    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
        keys.add (value->getStringAttribute ("name"));
    keys.sort (false);
    EXPECT_EQ (keys.joinIntoString (" "), "audioSetup filterState shouldMuteInput windowX windowY");
}

TEST_F (StandaloneApplication, QuittingWithTheSettingsPanelOpenCancelsItsChanges)
{
    auto* window = mainWindow();
    ASSERT_NE (window, nullptr);
    Editor* editor = nullptr;
    for (auto* child : window->getContentComponent()->getChildren())
        if (auto* e = dynamic_cast<Editor*> (child))
            editor = e;
    ASSERT_NE (editor, nullptr);

    auto& devices = window->getPluginHolder()->deviceManager;
    EditorTestAccess::showSettings (*editor);
    ASSERT_NE (EditorTestAccess::settingsPanel (*editor), nullptr);
    auto setup = devices.getAudioDeviceSetup();
    setup.inputDeviceName = {};
    ASSERT_EQ (devices.setAudioDeviceSetup (setup, true), ""); // as a choice in the open panel would
    window->getPluginHolder()->getMuteInputValue().setValue (true);

    app->systemRequestedQuit();
    ASSERT_TRUE (pumpMessagesUntil ([] { return juce::MessageManager::getInstance()->hasStopMessageBeenSent(); }, 3000));
    app->shutdown();
    app.reset();

    const auto xml = juce::parseXML (settingsFile());
    ASSERT_NE (xml, nullptr);
    juce::String audioSetup, muted;
    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
    {
        if (value->getStringAttribute ("name") == "audioSetup" && value->getFirstChildElement() != nullptr)
            audioSetup = value->getFirstChildElement()->toString();
        if (value->getStringAttribute ("name") == "shouldMuteInput")
            muted = value->getStringAttribute ("val");
    }
    EXPECT_TRUE (audioSetup.contains ("audioInputDeviceName=\"system\"")) << audioSetup;
    EXPECT_EQ (muted, "0");
}

// A saved input that is not there: the server's capture ports are opened in its place, the window
// says so until another device is chosen, and the settings file keeps the saved set-up.
class StandaloneApplicationSavedInputMissing : public StandaloneApplication
{
protected:
    std::unique_ptr<juce::XmlElement> savedSetupXml() const override
    {
        auto xml = jackSystemSetupXml();
        xml->setAttribute ("audioInputDeviceName", "USB Mic");
        return xml;
    }
};

TEST_F (StandaloneApplicationSavedInputMissing, OpensACaptureSourceAndSaysSo)
{
    auto* window = mainWindow();
    ASSERT_NE (window, nullptr);
    auto* editor = editorIn (*window);
    ASSERT_NE (editor, nullptr);
    auto& devices = window->getPluginHolder()->deviceManager;
    EXPECT_EQ (devices.getAudioDeviceSetup().inputDeviceName, "system");
    EXPECT_EQ (devices.getAudioDeviceSetup().outputDeviceName, "system");
    // The editor's refresh is ticked here: a quit asked for in an earlier test of this process
    // leaves the framework's timers stopped.
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "Input: system (saved 'USB Mic' not found)");

    // SETTINGS cancelled, as quitting without a choice, keeps the saved set-up for when its
    // device is back.
    EditorTestAccess::showSettings (*editor);
    auto* panel = EditorTestAccess::settingsPanel (*editor);
    ASSERT_NE (panel, nullptr);
    for (auto* child : panel->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "Cancel")
            button->onClick();
    auto& holder = *window->getPluginHolder();
    holder.saveAudioDeviceState();
    const auto saved = holder.settings->getXmlValue ("audioSetup");
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getStringAttribute ("audioInputDeviceName"), "USB Mic") << saved->toString();
    EXPECT_EQ (devices.getAudioDeviceSetup().inputDeviceName, "system");

    auto setup = devices.getAudioDeviceSetup();
    setup.inputDeviceName = {};
    ASSERT_EQ (devices.setAudioDeviceSetup (setup, true), ""); // as a choice in the settings panel
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "No audio input is open: choose one in SETTINGS");
}

// The app keeps the run panel's settings in its settings file with the processor's state, as it
// keeps the grid size: a restart brings them back.
TEST_F (StandaloneApplication, TheRunSettingsSurviveARestart)
{
    auto* window = mainWindow();
    ASSERT_NE (window, nullptr);
    ventora::RunSettings set;
    set.lowKey = 50;
    set.highKey = 70;
    set.velocities = { 90, 127 };
    set.gapSeconds = 1.25;
    dynamic_cast<Processor&> (*window->getPluginHolder()->processor).setRunSettings (set);
    window->getPluginHolder()->savePluginState(); // what a quit does first

    app->shutdown();
    app.reset (juce_CreateApplication());
    app->initialise ({});
    window = mainWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (dynamic_cast<Processor&> (*window->getPluginHolder()->processor).getRunSettings() == set);
}
