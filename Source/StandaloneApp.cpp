#include "StandaloneApp.h"
#include "PluginEditor.h"
#include "app/StartupDevices.h"
#include "run/MidiOutputRoute.h"
#include "take/RestorePrompt.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
//==============================================================================
// Before a quit that would lose unsaved captures, the editor asks. Returns true when it asked;
// `quitNow` then runs only if the user answers Quit. A quit that loses nothing, or that the user
// confirmed, leaves no journal to restore; one that could not ask keeps it.
bool askedBeforeDiscarding (juce::StandalonePluginHolder& holder, std::function<void()> quitNow)
{
    auto* processor = dynamic_cast<OstrelautosamplerAudioProcessor*> (holder.processor.get());
    auto* editor = processor != nullptr ? dynamic_cast<OstrelautosamplerAudioProcessorEditor*> (processor->getActiveEditor()) : nullptr;
    const int unsaved = processor != nullptr ? processor->getUnsavedCaptureCount() : 0;
    if (processor != nullptr && unsaved == 0)
        processor->discardJournal();
    if (editor == nullptr || unsaved == 0)
        return false;
    editor->askBeforeDiscarding (unsaved, [processor, quit = std::move (quitNow)]
    {
        processor->discardJournal();
        quit();
    });
    return true;
}

// At start: the take of a session that ended unsaved is offered back.
void offerRestoreIn (juce::StandalonePluginHolder& holder)
{
    auto* processor = dynamic_cast<OstrelautosamplerAudioProcessor*> (holder.processor.get());
    auto* editor = processor != nullptr ? dynamic_cast<OstrelautosamplerAudioProcessorEditor*> (processor->getActiveEditor()) : nullptr;
    if (editor != nullptr)
        ventora::offerSessionRestore (*editor, *processor);
}

//==============================================================================
// The framework's filter window with the native title bar, sized to the editor, and without
// the framework's "Options" menu: the editor's own SETTINGS panel takes its place.
class NativeStandaloneWindow final : public juce::StandaloneFilterWindow
{
public:
    NativeStandaloneWindow (const juce::String& title, juce::Colour backgroundColour,
                            std::unique_ptr<juce::StandalonePluginHolder> holder)
        : StandaloneFilterWindow (title, backgroundColour, std::move (holder))
    {
        // Switching the title bar stretches the content to the old window size, so its own size
        // (the editor's) is taken before.
        auto* content = getContentComponent();
        const auto contentSize = content != nullptr ? content->getLocalBounds() : juce::Rectangle<int>();

        setUsingNativeTitleBar (true);

        if (contentSize.getWidth() > 0 && contentSize.getHeight() > 0)
        {
            const auto border = getContentComponentBorder();
            setSize (contentSize.getWidth() + border.getLeftAndRight(), contentSize.getHeight() + border.getTopAndBottom());
        }

        hideOptionsButton();
    }

    ~NativeStandaloneWindow() override = default;

    void resized() override
    {
        StandaloneFilterWindow::resized();
        hideOptionsButton(); // the framework's layout may show it again
    }

    void closeButtonPressed() override
    {
        juce::Component::SafePointer<NativeStandaloneWindow> safeThis (this);
        if (! askedBeforeDiscarding (*getPluginHolder(), [safeThis]
            {
                if (safeThis != nullptr)
                    safeThis->StandaloneFilterWindow::closeButtonPressed();
            }))
            StandaloneFilterWindow::closeButtonPressed();
    }

private:
    void hideOptionsButton()
    {
        for (auto* child : getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "Options")
                button->setVisible (false);
    }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NativeStandaloneWindow)
};

//==============================================================================
// The MIDI output follows the audio device: a JACK MIDI port opens when the device comes up on
// JACK (again after the server restarted) and goes when it leaves JACK.
class MidiOutputFollower final : private juce::ChangeListener
{
public:
    explicit MidiOutputFollower (juce::StandalonePluginHolder& h) : holder (h)
    {
        refreshMidiOutput (holder);
        holder.deviceManager.addChangeListener (this);
    }

    ~MidiOutputFollower() override { holder.deviceManager.removeChangeListener (this); }

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override { refreshMidiOutput (holder); }

    juce::StandalonePluginHolder& holder;

    JUCE_DECLARE_NON_COPYABLE (MidiOutputFollower)
};

//==============================================================================
class StandaloneApp final : public juce::JUCEApplication
{
public:
    StandaloneApp()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = "Ventora Sampler";
        options.filenameSuffix = ".settings";
        options.folderName = {};
        options.osxLibrarySubFolder = "Application Support";
        options.commonToAllUsers = false;
        options.ignoreCaseOfKeyNames = false;
        options.doNotSave = false;
        options.millisecondsBeforeSaving = 3000;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.processLock = nullptr;
        appProperties.setStorageParameters (options);
    }

    ~StandaloneApp() override = default;

    const juce::String getApplicationName() override      { return "Ventora Sampler"; }
    const juce::String getApplicationVersion() override   { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override            { return true; }

    void initialise (const juce::String&) override
    {
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            pluginHolder = createPluginHolder(); // no window: audio still runs
            midiFollower = std::make_unique<MidiOutputFollower> (*pluginHolder);
            return;
        }

        const auto title = getApplicationName();
        const auto background = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        auto holder = createPluginHolder();
        mainWindow = std::make_unique<NativeStandaloneWindow> (title, background, std::move (holder));
        mainWindow->setVisible (true);
        midiFollower = std::make_unique<MidiOutputFollower> (*mainWindow->getPluginHolder());
        offerRestoreIn (*mainWindow->getPluginHolder());
    }

    void shutdown() override
    {
        for (auto* holder : { pluginHolder.get(), mainWindow != nullptr ? mainWindow->getPluginHolder() : nullptr })
            if (holder != nullptr)
                letTheRunGo (*holder);
        midiFollower = nullptr;
        pluginHolder = nullptr;
        mainWindow = nullptr; // stores the window position and, through the holder, the device set-up
        appProperties.saveIfNeeded();
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override
    {
        if (pluginHolder != nullptr)
            pluginHolder->savePluginState();

        if (mainWindow != nullptr)
            mainWindow->getPluginHolder()->savePluginState();

        // Quitting under an open modal component would destroy it from inside its own loop:
        // dismiss them all, then ask again once they have gone.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
            {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
            return;
        }

        // Interrupts and termination signals do not come here: they quit at once.
        if (mainWindow != nullptr && askedBeforeDiscarding (*mainWindow->getPluginHolder(), [] { quit(); }))
            return;

        quit();
    }

    std::unique_ptr<juce::StandalonePluginHolder> createPluginHolder()
    {
        auto holder = std::make_unique<juce::StandalonePluginHolder> (appProperties.getUserSettings(),
                                                                      false,
                                                                      juce::String(),
                                                                      nullptr,
                                                                      juce::Array<juce::StandalonePluginHolder::PluginInOuts>(),
                                                                      false);
        ventora::openChosenDevices (*holder);
        return holder;
    }

    // A run stopped by quitting still lets its note go: the device runs a few more blocks, which
    // send the note-off and all-notes-off.
    static void letTheRunGo (juce::StandalonePluginHolder& holder)
    {
        auto* processor = dynamic_cast<OstrelautosamplerAudioProcessor*> (holder.processor.get());
        if (processor == nullptr || ! processor->isNoteRunActive())
            return;
        processor->cancelNoteRun();
        const auto deadline = juce::Time::getMillisecondCounter() + 500;
        while (processor->isNoteRunActive() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (2);
    }

private:
    juce::ApplicationProperties appProperties;
    std::unique_ptr<NativeStandaloneWindow> mainWindow;
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
    std::unique_ptr<MidiOutputFollower> midiFollower; // goes before the holder it listens to

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneApp)
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new StandaloneApp();
}
