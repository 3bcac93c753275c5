// The SETTINGS panel on a real device manager: a framework plug-in holder whose devices are
// the test's own JACK server (or a scripted device type for failures and odd devices).
#include "EditorSupport.h"
#include "run/JackMidiOutput.h"
#include "run/MidiOutputRoute.h"
#include "ui/AudioSettingsPanel.h"
#include "StandaloneSupport.h"

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <gtest/gtest.h>

#include <jack/jack.h>

namespace
{
// The panel's controls, found in its child order: rows of label and control, then OK and Cancel.
struct PanelView
{
    // Sorts the panel's children by type, in child order. ToggleButton is tested before
    // TextButton. A TextButton reading "OK" becomes ok and any other becomes cancel. The first
    // seven labels go to labels. Any later label becomes midiPort, with the last such label
    // winning; the `label` declared in the if's init-statement is still in scope in the following
    // else branch.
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
            else if (auto* label = dynamic_cast<juce::Label*> (child); label != nullptr && foundLabels.size() < 7)
                foundLabels.push_back (label);
            else if (label != nullptr)
                midiPort = label;
        }
        // The boxes are assigned by position only when exactly six were found. Otherwise every box
        // pointer stays null, which complete() reveals through output.
        if (boxes.size() == 6)
        {
            output = boxes[0]; input = boxes[1]; channel = boxes[2]; rate = boxes[3]; buffer = boxes[4]; midiOutput = boxes[5];
        }
        labels = foundLabels;
    }

    // output is set only together with the five other boxes, so checking it covers all six.
    // midiPort is not part of this check; the MIDI test asserts it separately.
    bool complete() const
    {
        return mute != nullptr && output != nullptr && ok != nullptr && cancel != nullptr && labels.size() == 7;
    }

    // Returns (ID, text) pairs in list order, e.g. {256, "256 samples (5.3 ms)"} for the JACK
    // buffer box, so a whole list compares against an Items literal in one expectation.
    static std::vector<std::pair<int, juce::String>> items (const juce::ComboBox& box)
    {
        std::vector<std::pair<int, juce::String>> result;
        for (int i = 0; i < box.getNumItems(); ++i)
            result.emplace_back (box.getItemId (i), box.getItemText (i));
        return result;
    }

    // Each pointer stays null unless the constructor found a matching child.
    juce::ToggleButton* mute = nullptr;
    juce::ComboBox *output = nullptr, *input = nullptr, *channel = nullptr, *rate = nullptr, *buffer = nullptr, *midiOutput = nullptr;
    juce::TextButton *ok = nullptr, *cancel = nullptr;
    juce::Label* midiPort = nullptr; // beside OK: the JACK MIDI port's connections
    std::vector<juce::Label*> labels;
};

using Items = std::vector<std::pair<int, juce::String>>;

// A holder on a settings file of its own, its processor's editor, and the editor's open panel.
class SettingsPanel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test needs the shared JACK server; failing here stops the test before a holder
        // tries to open a device on it.
        ASSERT_TRUE (JackServer::get().isRunning()) << "jackd (dummy backend) did not start: " << JackServer::get().failure();

        juce::PropertiesFile::Options options;
        options.applicationName = "Ventora Sampler Test";
        // A negative delay turns off timed saving, so the values the holder and panel write stay
        // in memory, where the tests read them straight back.
        options.millisecondsBeforeSaving = -1;
        settings = std::make_unique<juce::PropertiesFile> (settingsFile.getFile(), options);
        // Seeds the set-up the holder opens on: the JACK "system" device that the tests below
        // expect.
        settings->setValue ("audioSetup", jackSystemSetupXml().get());

        startHolder();
    }

    // The holder as the app starts it: devices and state from the settings file.
    void startHolder()
    {
        // The holder reads its devices and state from settings as it is constructed, just as it
        // does at app start-up.
        holder = std::make_unique<juce::StandalonePluginHolder> (settings.get(), false, juce::String(), nullptr,
                                                                 juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), false);
        // An ASSERT here only leaves startHolder, not the test; callers that go on check editor or
        // the device again themselves.
        ASSERT_NE (holder->deviceManager.getCurrentAudioDevice(), nullptr) << "the JACK device did not open";

        // The holder mutes its input until it hears otherwise, and it hears of its muting value
        // (set as it starts, and by the editor) through an asynchronous notification that is
        // still pending here and reaches every listener of the value in one go.
        struct Heard final : juce::Value::Listener
        {
            void valueChanged (juce::Value&) override { heard = true; }
            bool heard = false;
        } muting;
        auto& mute = holder->getMuteInputValue();
        // The listener is added before the editor is created and before any message is pumped, so
        // the pending notification cannot pass it by.
        mute.addListener (&muting);
        editor.reset (dynamic_cast<Editor*> (holder->processor->createEditor()));
        // Both halves matter: heard shows the notification arrived, and the value read afterwards
        // must say unmuted. A timeout leaves unmuted false.
        const bool unmuted = pumpMessagesUntil ([&muting] { return muting.heard; }) && ! (bool) mute.getValue();
        mute.removeListener (&muting);
        ASSERT_NE (editor, nullptr);
        ASSERT_TRUE (unmuted) << "the holder never heard that the input is unmuted";
        // With the timer stopped, the editor's periodic work runs only when a test calls
        // EditorTestAccess::tick, so tests decide when notices and fades advance.
        EditorTestAccess::stopTimer (*editor);
        editor->setVisible (true);
    }

    // What quitting and starting again do: the editor goes, then the holder, which stores the
    // device set-up; `audioSetup`, when given, then replaces it in the settings file.
    void restartHolder (std::unique_ptr<juce::XmlElement> audioSetup = nullptr)
    {
        // The editor goes first, since a processor's editor must be deleted before the processor,
        // which the holder owns.
        editor.reset();
        holder.reset();
        // Written after the holder is gone, so it overrides the set-up the holder stored as it was
        // destroyed.
        if (audioSetup != nullptr)
            settings->setValue ("audioSetup", audioSetup.get());
        startHolder();
    }

    void TearDown() override
    {
        // Open alerts, such as the one a refused set-up raises, are dismissed and allowed to close
        // before the editor and then the holder are destroyed.
        auto& modal = *juce::ModalComponentManager::getInstance();
        modal.cancelAllModalComponents();
        pumpMessagesUntil ([&modal] { return modal.getNumModalComponents() == 0; });
        editor.reset();
        holder.reset();
    }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function; tests
    // therefore assert view.complete() again before using the pointers.
    PanelView openPanel()
    {
        EditorTestAccess::showSettings (*editor);
        auto* panel = EditorTestAccess::settingsPanel (*editor);
        EXPECT_NE (panel, nullptr);
        PanelView view (*panel);
        EXPECT_TRUE (view.complete());
        return view;
    }

    // The device manager's change broadcasts (and JACK's port callbacks) reach the panel
    // asynchronously: waits until the channel box reads `text`.
    static bool channelBoxReads (const PanelView& view, const juce::String& text)
    {
        // Polls for up to 10 s, since the box only changes when the broadcast reaches it.
        return pumpMessagesUntil ([&] { return view.channel->getText() == text; }, 10000);
    }

    // Waits until the open device's active inputs are `set` (JACK reports them from its port
    // connections, which arrive asynchronously).
    bool activeInputsAre (juce::int64 set)
    {
        // The mask has bit n set for channel n + 1, so 0b10 means only the second input is active
        // and 0b11 means both.
        return pumpMessagesUntil ([&]
        {
            auto* device = devices().getCurrentAudioDevice();
            return device != nullptr && device->getActiveInputChannels().toInt64() == set;
        }, 10000);
    }

    // Closed means the editor no longer holds a panel; uses pumpMessagesUntil's default timeout.
    bool panelClosed() { return pumpMessagesUntil ([this] { return EditorTestAccess::settingsPanel (*editor) == nullptr; }); }

    juce::AudioDeviceManager& devices() { return holder->deviceManager; }
    // Reads the holder's value directly. That value changes asynchronously after a mute click, so
    // tests pump messages before relying on it.
    bool muted() const { return (bool) holder->getMuteInputValue().getValue(); }

    // Members are destroyed in reverse order: editor, holder, settings, then the temporary file.
    // The holder therefore always finishes writing before the properties object it writes to goes
    // away.
    juce::TemporaryFile settingsFile { ".settings" };
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<Editor> editor;
};

// Returns the name of the first AlertWindow among the current modal components, in the manager's
// index order, or an empty string when no alert is open.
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
    // openPanel's checks are non-fatal, so completeness is asserted here before any control
    // pointer is used.
    ASSERT_TRUE (view.complete());
    auto* panel = EditorTestAccess::settingsPanel (*editor);
    // The panel covers the editor's whole area.
    EXPECT_EQ (panel->getBounds(), editor->getLocalBounds());

    // The header's buttons stay visible above the dimmed band, but clicks there reach the panel.
    for (auto point : { juce::Point<int> (629, 37), juce::Point<int> (542, 37), juce::Point<int> (62, 93) })
        EXPECT_EQ (editor->getComponentAt (point), panel) << point.toString();

    // Both device boxes list "system" with ID 1 first and "<< none >>" with ID -1 last, and have
    // the open device selected.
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
    // The pair has ID 2000; a single channel has 1000 plus its index (channel 1 is 1000, channel 2
    // is 1001). The pair is selected because both inputs are open.
    EXPECT_EQ (view.channel->getSelectedId(), 2000);
    EXPECT_EQ (view.channel->getText(), "Inputs 1 + 2");

    EXPECT_EQ (PanelView::items (*view.rate), (Items { { 48000, "48000 Hz" } }));
    EXPECT_EQ (view.rate->getText(), "48000 Hz");
    // 256 samples at 48000 Hz last 256 / 48000 = 5.33 ms, shown as 5.3 ms.
    EXPECT_EQ (PanelView::items (*view.buffer), (Items { { 256, "256 samples (5.3 ms)" } }));
    EXPECT_EQ (view.buffer->getSelectedId(), 256);

    // Unticked because startHolder waited until the holder heard the input is unmuted.
    EXPECT_FALSE (view.mute->getToggleState());

    // labels[0] sits on the mute row, and labels[5] and labels[6] sit on the buffer and MIDI
    // output rows, going by the rows they share with those controls.
    const std::pair<juce::Component*, juce::Rectangle<int>> layout[] = {
        { view.labels[0], { 44, 99, 122, 17 } },  { view.mute, { 175, 99, 481, 17 } },
        { view.labels[5], { 44, 194, 122, 17 } }, { view.buffer, { 175, 194, 481, 17 } },
        { view.labels[6], { 44, 213, 122, 17 } }, { view.midiOutput, { 175, 213, 481, 17 } },
        { view.ok, { 518, 242, 58, 20 } },        { view.cancel, { 584, 242, 72, 20 } },
    };
    // The component's name is streamed so that a failure says which one was misplaced.
    for (const auto& [component, bounds] : layout)
        EXPECT_EQ (component->getBounds(), bounds) << component->getName();
}

// A MIDI input of the test on its JACK server, for the app's JACK MIDI port to feed.
struct MidiSink
{
    MidiSink()
    {
        // JackNoStartServer makes the open fail rather than launch a server of its own. A failed
        // open leaves client null, which the test asserts.
        client = jack_client_open ("panel_midi_sink", JackNoStartServer, nullptr);
        // The client is activated only once its "in" port is registered.
        if (client != nullptr && jack_port_register (client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) != nullptr)
            jack_activate (client);
    }
    ~MidiSink()
    {
        // Closing the client removes its port and connections from the server, so later tests do
        // not see them.
        if (client != nullptr)
            jack_client_close (client);
    }
    jack_client_t* client = nullptr;
};

TEST_F (SettingsPanel, OnJackTheMidiListOffersAJackPortWhoseConnectionsItShowsAndStartChecks)
{
    // The ALSA sequencer's outputs, when this machine has any, come first; then the JACK port.
    const auto alsaOutputs = juce::MidiOutput::getAvailableDevices().size();
    refreshMidiOutput (*holder);
    auto& processor = dynamic_cast<Processor&> (*holder->processor);
    if (alsaOutputs == 0)
    {
        // startNoteRun returns why a run cannot start, or an empty string when it starts. This
        // exact message is only expected when the machine has no ALSA outputs.
        EXPECT_EQ (processor.startNoteRun ({}), "No MIDI output chosen: pick one in SETTINGS");
    }

    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    ASSERT_NE (view.midiPort, nullptr);
    EXPECT_TRUE (view.midiOutput->isEnabled());
    const auto items = PanelView::items (*view.midiOutput);
    // With a ALSA outputs the list holds a + 2 items: the ALSA outputs at 0 to a − 1, the JACK
    // port (ID 900) at index a, and "<< none >>" last. With no ALSA outputs, the JACK port is item
    // 0.
    ASSERT_EQ (items.size(), (size_t) alsaOutputs + 2);
    EXPECT_EQ (items[(size_t) alsaOutputs], (std::pair<int, juce::String> { 900, "JACK MIDI (Ventora Sampler MIDI:midi_out)" }));
    EXPECT_EQ (items.back(), (std::pair<int, juce::String> { -1, "<< none >>" }));
    // The port label shows only while the JACK port is chosen.
    EXPECT_FALSE (view.midiPort->isVisible());

    // Chosen: the port opens, the choice is kept, and an unconnected port stops START.
    view.midiOutput->setSelectedId (900, juce::sendNotificationSync);
    // sendNotificationSync runs the panel's handler before setSelectedId returns, so the port
    // already exists and the choice is already stored here.
    auto* jack = jackMidiOutputOf (*holder);
    ASSERT_NE (jack, nullptr);
    EXPECT_TRUE (settings->getBoolValue ("jackMidiOutput"));
    EXPECT_TRUE (view.midiPort->isVisible());
    EXPECT_EQ (view.midiPort->getText(), "MIDI port not connected");
    // START's refusal is the port's own reason, word for word.
    EXPECT_EQ (processor.startNoteRun ({}), jack->whyNotReady());
    EXPECT_TRUE (jack->whyNotReady().contains ("not connected")) << jack->whyNotReady();
    EXPECT_FALSE (processor.isNoteRunActive());

    // Connected in a patchbay: the panel follows by itself, and START plays.
    MidiSink sink;
    ASSERT_NE (sink.client, nullptr);
    // jack_connect returns 0 on success. The sink's own client makes the connection, outside the
    // app, as a patchbay would.
    ASSERT_EQ (jack_connect (sink.client, jack->getPortName().toRawUTF8(), "panel_midi_sink:in"), 0);
    // The label follows JACK's connection callbacks, which arrive asynchronously, hence the wait
    // of up to 5 s.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return view.midiPort->getText() == "MIDI port to panel_midi_sink:in"; }, 5000))
        << view.midiPort->getText();
    EXPECT_EQ (processor.startNoteRun ({}), "");
    processor.cancelNoteRun();
    // Cancelling ends the run asynchronously; waiting lets it finish before the holder is torn
    // down below.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return ! processor.isNoteRunActive(); }, 5000));

    // Kept across a restart; Cancel of a later choice puts it back.
    view.ok->triggerClick();
    ASSERT_TRUE (panelClosed());
    // No set-up is passed, so the holder starts again on what it stored itself.
    restartHolder();
    refreshMidiOutput (*holder);
    ASSERT_NE (jackMidiOutputOf (*holder), nullptr);
    // The old panel went with the old editor, so view is rebuilt from the new one.
    view = openPanel();
    EXPECT_EQ (view.midiOutput->getSelectedId(), 900);
    // Choosing "<< none >>" closes the port and clears the setting at once. Cancel then restores
    // both the setting and the port as the panel found them.
    view.midiOutput->setSelectedId (-1, juce::sendNotificationSync);
    EXPECT_EQ (jackMidiOutputOf (*holder), nullptr);
    EXPECT_FALSE (settings->getBoolValue ("jackMidiOutput"));
    EXPECT_FALSE (view.midiPort->isVisible());
    view.cancel->triggerClick();
    ASSERT_TRUE (panelClosed());
    EXPECT_TRUE (settings->getBoolValue ("jackMidiOutput"));
    EXPECT_NE (jackMidiOutputOf (*holder), nullptr);
}

TEST_F (SettingsPanel, ChannelChoiceOpensOneChannelAndFollowsOutsideChanges)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    // Channel 2 alone sets bit 1 of the mask (0b10) and clears the default-channel flag, so the
    // manager follows the mask.
    view.channel->setSelectedId (1001, juce::sendNotificationSync);
    auto setup = devices().getAudioDeviceSetup();
    EXPECT_FALSE (setup.useDefaultInputChannels);
    EXPECT_EQ (setup.inputChannels.toInteger(), 0b10);
    EXPECT_EQ (view.channel->getSelectedId(), 1001);
    EXPECT_EQ (view.channel->getText(), "2: capture_2 (mono on both sides)");

    // A change made elsewhere reaches the open panel through the manager's broadcast.
    setup.inputChannels.clear();
    // setAudioDeviceSetup returns an error message, empty on success.
    ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
    // An empty mask matches no list entry, so the box shows "No active channel" with no item
    // selected (ID 0).
    EXPECT_TRUE (channelBoxReads (view, "No active channel")) << view.channel->getText();
    EXPECT_EQ (view.channel->getSelectedId(), 0);
}

TEST_F (SettingsPanel, ChannelListChoosesPairsAndSingleChannelsAndShowsTheSetInForce)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    // A choice in the list, and a set made elsewhere: what opens, and what the box reads.
    struct Case { int chosenId; int setElsewhere; int expectedSet; juce::String expectedText; };
    // chosenId 0 marks a case driven from outside the panel through setElsewhere; otherwise the
    // list choice alone decides. The second row shows that choosing the pair after a single
    // channel restores 0b11.
    const Case cases[] = {
        { 1000, 0, 0b01, "1: capture_1 (mono on both sides)" },
        { 2000, 0, 0b11, "Inputs 1 + 2" },                        // stereo comes back from the list
        { 1001, 0, 0b10, "2: capture_2 (mono on both sides)" },
        { 0, 0b11, 0b11, "Inputs 1 + 2" },
        { 0, 0b00, 0b00, "No active channel" },
    };
    // The cases run in order on one panel, each starting from the set the previous case left.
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
        }
        // The device's active inputs are checked before the box text, since JACK reports them only
        // once its port connections arrive.
        EXPECT_TRUE (activeInputsAre (c.expectedSet));
        EXPECT_TRUE (channelBoxReads (view, c.expectedText)) << view.channel->getText();
    }
}

//==============================================================================
// One take of a hit played into JACK input ports of the app's client, captured and saved.
struct SavedTake
{
    // files counts the readable WAVs in the export folder. channels and sidesEqual describe the
    // last one read, so files == 1 makes them describe the only take.
    int files = 0, channels = 0;
    bool sidesEqual = false;
};

// A 48 kHz stereo hit whose right side is half the left, between silences long enough to end it.
juce::File writeHitFile (const juce::File& folder)
{
    // 48000 / 5 = 9600 samples (0.2 s) of silence, a hit of 48000 / 8 = 6000 samples (0.125 s),
    // then 48000 samples (1 s) of silence: 63600 samples in all.
    const int rate = 48000, lead = rate / 5, hit = rate / 8, tail = rate;
    juce::AudioBuffer<float> audio (2, lead + hit + tail);
    audio.clear();
    for (int i = 0; i < hit; ++i)
    {
        // A sine under a linear fade from full level to zero across the hit, never above 0.6 in
        // magnitude.
        const float v = 0.6f * std::sin ((float) i * 0.0576f) * (1.0f - (float) i / (float) hit);
        audio.setSample (0, lead + i, v);
        // The half-level right side makes the sides differ wherever the hit is non-zero. A take
        // from both ports therefore has unequal sides, while one channel copied to both sides
        // gives equal ones.
        audio.setSample (1, lead + i, 0.5f * v);
    }
    const auto file = folder.getChildFile ("hit.wav");
    // JUCE's FileOutputStream appends to an existing file, so an earlier hit.wav is removed first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 2, 24, {}, 0));
    // Either failure returns an empty File, which captureAndSave turns into an empty take.
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
        return {};
    return file;
}

SavedTake captureAndSave (Processor& processor, const juce::File& folder, const juce::StringArray& ports)
{
    SavedTake take;
    const auto hitFile = writeHitFile (folder);
    // An empty take (zero files, zero channels) then fails the caller's expectations.
    if (hitFile == juce::File())
        return take;
    // Earlier captures are cleared, so the count below reaches 1 only through this hit.
    processor.clearAllCaptures();
    processor.setListening (true);

    juce::ChildProcess player;
    // The player command, then the file, then one destination per port of the app's JACK client,
    // such as "Ventora Sampler:in_2".
    juce::StringArray command { VENTORA_JACK_PLAY };
    command.add (hitFile.getFullPathName());
    for (const auto& port : ports)
        command.add ("Ventora Sampler:" + port);
    // Allows up to 60 s. A failed start, a timeout and a non-zero exit all count as failure.
    if (! player.start (command) || ! player.waitForProcessToFinish (60000) || player.getExitCode() != 0)
    {
        player.kill(); // a player left behind would stay a client of this test's server
        ADD_FAILURE() << "ventora_jack_play failed: " << player.readAllProcessOutput();
        return take;
    }
    // The capture is counted asynchronously, so the wait allows up to 20 s.
    if (! pumpMessagesUntil ([&] { return processor.getNumCaptures() == 1; }, 20000))
    {
        ADD_FAILURE() << "the hit was not captured (" << processor.getNumCaptures() << " captures, listening "
                      << processor.isListening() << ", input muted " << (bool) juce::StandalonePluginHolder::getInstance()->getMuteInputValue().getValue() << ")";
        return take;
    }
    processor.setListening (false);

    const auto out = folder.getChildFile ("out");
    // Starts from a fresh, empty folder, so only this export's files are read back.
    out.deleteRecursively();
    out.createDirectory();
    juce::String message;
    processor.exportSamplesToFolder (out, "take", message);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (const auto& file : out.findChildFiles (juce::File::findFiles, false, "*.wav"))
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr)
            continue;
        ++take.files;
        take.channels = (int) reader->numChannels;
        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        // True only for a two-channel file whose sides match sample for sample.
        take.sidesEqual = audio.getNumChannels() == 2
                          && std::equal (audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples(),
                                         audio.getReadPointer (1));
    }
    return take;
}

// What one input channel records: the labelled stereo capture, the same side twice, whatever
// came before it, however it was chosen, and across a restart. A pair records two sides.
TEST_F (SettingsPanel, OneInputChannelRecordsTheSameStereoTakeWhateverTheSequence)
{
    // choosePair and chooseSecond use the list. setSecondElsewhere sets 0b10 on the manager.
    // okAndRestart stores with OK and restarts. startWithSecondFromSettings restarts on a settings
    // file naming channel 2 alone.
    enum class Step { choosePair, chooseSecond, setSecondElsewhere, okAndRestart, startWithSecondFromSettings };
    struct Sequence { const char* name; std::vector<Step> steps; };
    const Sequence sequences[] = {
        { "pair, then single, then pair", { Step::choosePair, Step::chooseSecond, Step::choosePair } },
        { "single at start-up from the settings file", { Step::startWithSecondFromSettings } },
        { "a change made outside the panel", { Step::setSecondElsewhere, Step::choosePair, Step::setSecondElsewhere } },
        { "a restart", { Step::chooseSecond, Step::okAndRestart } },
    };
    const juce::String pairText = "Inputs 1 + 2", secondText = "2: capture_2 (mono on both sides)";
    juce::TemporaryFile scratch;
    ASSERT_TRUE (scratch.getFile().createDirectory());

    for (const auto& sequence : sequences)
    {
        SCOPED_TRACE (sequence.name);
        // Each sequence starts from a fresh holder on the stock JACK set-up, so no sequence
        // inherits another's choices.
        restartHolder (jackSystemSetupXml());
        ASSERT_NE (editor, nullptr);
        // The panel keeps the set-up it opens on for Cancel: JACK's connections settled first.
        ASSERT_TRUE (activeInputsAre (0b11));
        auto view = openPanel();
        ASSERT_TRUE (view.complete());

        for (const auto step : sequence.steps)
        {
            // Only choosePair leaves both channels open; every other step ends with channel 2
            // alone.
            bool single = true;
            switch (step)
            {
                case Step::choosePair:
                    view.channel->setSelectedId (2000, juce::sendNotificationSync);
                    single = false;
                    break;
                case Step::chooseSecond:
                    view.channel->setSelectedId (1001, juce::sendNotificationSync);
                    break;
                case Step::setSecondElsewhere:
                {
                    auto setup = devices().getAudioDeviceSetup();
                    setup.inputChannels = 0b10;
                    setup.useDefaultInputChannels = false;
                    ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
                    break;
                }
                case Step::okAndRestart:
                    view.ok->triggerClick();
                    // An ASSERT inside the switch ends the whole test, not just this step.
                    ASSERT_TRUE (panelClosed());
                    restartHolder();
                    ASSERT_NE (editor, nullptr);
                    // After the restart, the holder reopens channel 2 alone from what OK stored.
                    ASSERT_TRUE (activeInputsAre (0b10));
                    view = openPanel();
                    break;
                case Step::startWithSecondFromSettings:
                {
                    auto xml = jackSystemSetupXml();
                    // The attribute holds the input mask in binary, so "10" opens only channel 2,
                    // the 0b10 awaited below.
                    xml->setAttribute ("audioDeviceInChans", "10");
                    restartHolder (std::move (xml));
                    ASSERT_NE (editor, nullptr);
                    ASSERT_TRUE (activeInputsAre (0b10));
                    view = openPanel();
                    break;
                }
            }
            ASSERT_TRUE (view.complete());
            EXPECT_TRUE (activeInputsAre (single ? 0b10 : 0b11));
            EXPECT_TRUE (channelBoxReads (view, single ? secondText : pairText)) << view.channel->getText();

            auto& processor = dynamic_cast<Processor&> (*holder->processor);
            // A single channel gets the hit on in_2 only; the pair gets it on both ports.
            const auto take = captureAndSave (processor, scratch.getFile(),
                                              single ? juce::StringArray { "in_2" } : juce::StringArray { "in_1", "in_2" });
            EXPECT_EQ (take.files, 1);
            EXPECT_EQ (take.channels, 2);
            // Recording one channel yields identical sides; the pair carries the hit's half-level
            // right side, so its sides differ.
            EXPECT_EQ (take.sidesEqual, single);
            // The panel never reads a layout in flux: still the same text after the take.
            EXPECT_EQ (view.channel->getText(), single ? secondText : pairText);
        }
    }
}

TEST_F (SettingsPanel, ClosingTheWindowWithThePanelOpenCancels)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    // A mute and a channel change, both of which the editor's destruction must undo.
    view.mute->triggerClick();
    view.channel->setSelectedId (1001, juce::sendNotificationSync);
    ASSERT_TRUE (pumpMessagesUntil ([this] { return muted(); }));
    // With the stored set-up removed, any value found afterwards was written while the editor went
    // away.
    settings->removeValue ("audioSetup");

    editor.reset(); // what closing the window or quitting does to the editor

    // Destroying the editor with the panel open acts as Cancel: input unmuted and both channels
    // (0b11) open again.
    EXPECT_FALSE (muted());
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 0b11);
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("audioInputDeviceName"), "system");
    // The default is true, so only a stored false passes.
    EXPECT_FALSE (settings->getBoolValue ("shouldMuteInput", true));
}

TEST_F (SettingsPanel, TheWindowSaysWhenNoDeviceOrInputIsOpen)
{
    // The notice is recomputed on tick, which the test drives because the editor's timer is
    // stopped.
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
    // Clearing only the input name keeps the output device open, so the second notice is about the
    // input.
    setup.inputDeviceName = {};
    ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
    EditorTestAccess::tick (*editor);
    EXPECT_EQ (EditorTestAccess::deviceNotice (*editor), "No audio input is open: choose one in SETTINGS");
}

TEST_F (SettingsPanel, NoInputDeviceLeavesTheChannelBoxReadingNoInput)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());

    // ID -1 is the "<< none >>" entry.
    view.input->setSelectedId (-1, juce::sendNotificationSync);
    EXPECT_TRUE (channelBoxReads (view, "No input")) << view.channel->getText();
    EXPECT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "");
    EXPECT_EQ (devices().getAudioDeviceSetup().outputDeviceName, "system");
    EXPECT_EQ (view.input->getSelectedId(), -1);
    EXPECT_EQ (view.channel->getText(), "No input");
    EXPECT_FALSE (view.channel->isEnabled());
    // The rate box depends on the device, which stays open for output.
    EXPECT_TRUE (view.rate->isEnabled()); // the output device stays open
}

TEST_F (SettingsPanel, OkStoresTheSetupAndMutingEvenWithoutAChange)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    // Both keys are removed, so their presence after OK proves OK wrote them even though nothing
    // changed.
    settings->removeValue ("audioSetup");
    settings->removeValue ("shouldMuteInput");

    view.ok->triggerClick();
    ASSERT_TRUE (panelClosed());
    EXPECT_TRUE (settings->containsKey ("shouldMuteInput"));
    // The default is true, so only a stored false passes.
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
    // The tick mutes without waiting for OK, but asynchronously, hence the pumping.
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
    // Both changes must be in force before Cancel, or the restore below would prove nothing.
    ASSERT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "");

    view.cancel->triggerClick();
    ASSERT_TRUE (panelClosed());
    EXPECT_FALSE (muted());
    EXPECT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "system");
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    // Both of JACK's capture channels are active again.
    EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);

    // The default is true, so this shows Cancel stored false rather than leaving the key absent.
    EXPECT_FALSE (settings->getBoolValue ("shouldMuteInput", true));
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("audioInputDeviceName"), "system");
}

TEST_F (SettingsPanel, OpeningHidesTheAboutCardAtOnceAndAgainOnlyRaisesThePanel)
{
    EditorTestAccess::openAbout (*editor);
    // Three ticks advance the About card's fade far enough for a non-zero alpha.
    for (int i = 0; i < 3; ++i)
        EditorTestAccess::tick (*editor);
    ASSERT_GT (EditorTestAccess::overlayAlpha (*editor), 0.0f);

    // Opening mid-fade hides the card at once, with alpha dropping straight to zero.
    openPanel();
    EXPECT_FALSE (EditorTestAccess::aboutShown (*editor));
    EXPECT_EQ (EditorTestAccess::overlayAlpha (*editor), 0.0f);
    EXPECT_FALSE (EditorTestAccess::overlay (*editor).isVisible());

    auto* first = EditorTestAccess::settingsPanel (*editor);
    // A second call keeps the same panel object rather than building a new one.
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
        // A failed ASSERT in the base SetUp only returned from that function, so this check stops
        // the derived SetUp too.
        if (HasFatalFailure())
            return;
        // The scripted type is added to the holder's manager and made current in place of JACK;
        // the assertions confirm "Fake Interface" opened.
        devices().addAudioDeviceType (makeFakeDeviceType (behaviour));
        devices().setCurrentAudioDeviceType ("Fake", true);
        ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
        ASSERT_EQ (devices().getCurrentAudioDevice()->getName(), "Fake Interface");
    }

    // Tests set fields after SetUp and before the step each affects, e.g. refusedRate before
    // choosing 48000 Hz.
    FakeDeviceBehaviour behaviour;
};

TEST_F (SettingsPanelOnFakeDevices, WithoutAMidiSystemOrJackTheMidiOutputSaysSoAndARunSaysWhy)
{
    // This machine has no ALSA sequencer, and the device is not JACK: no MIDI output at all.
    if (! juce::MidiOutput::getAvailableDevices().isEmpty())
        GTEST_SKIP() << "MIDI outputs exist here";
    const auto view = openPanel();
    ASSERT_TRUE (view.complete());
    EXPECT_FALSE (view.midiOutput->isEnabled());
    EXPECT_EQ (view.midiOutput->getText(), "No MIDI outputs");
    refreshMidiOutput (*holder);
    auto& processor = dynamic_cast<Processor&> (*holder->processor);
    // startNoteRun is called again after << only to print the message when the check fails.
    EXPECT_TRUE (processor.startNoteRun ({}).startsWith ("No MIDI output on this system")) << processor.startNoteRun ({});
    EXPECT_FALSE (processor.isNoteRunActive());

    // A JACK MIDI choice kept from a JACK session says what it needs instead.
    chooseJackMidi (*holder, true);
    refreshMidiOutput (*holder);
    EXPECT_EQ (jackMidiOutputOf (*holder), nullptr);
    EXPECT_EQ (processor.startNoteRun ({}), "The JACK MIDI output needs the audio device on JACK: choose one in SETTINGS");
}

TEST_F (SettingsPanelOnFakeDevices, BlankChannelNamesAreNumberedAndOneChannelIsSelected)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    // The fake's second channel has a blank name, so the list numbers it "Input 2". IDs run 1000
    // to 1002 for channels 1 to 3.
    EXPECT_EQ (PanelView::items (*view.channel),
               (Items { { 2000, "Inputs 1 + 2" }, { 1000, "1: capture_1 (mono on both sides)" },
                        { 1001, "2: Input 2 (mono on both sides)" }, { 1002, "3: capture_3 (mono on both sides)" } }));
    EXPECT_EQ (PanelView::items (*view.rate), (Items { { 44100, "44100 Hz" }, { 48000, "48000 Hz" } }));
    // At 44100 Hz: 256 / 44100 = 5.80 ms and 512 / 44100 = 11.61 ms.
    EXPECT_EQ (PanelView::items (*view.buffer), (Items { { 256, "256 samples (5.8 ms)" }, { 512, "512 samples (11.6 ms)" } }));

    view.channel->setSelectedId (1002, juce::sendNotificationSync);
    EXPECT_EQ (view.channel->getText(), "3: capture_3 (mono on both sides)");
    // The third channel alone sets bit 2: 0b100.
    EXPECT_EQ (devices().getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 0b100);
}

TEST_F (SettingsPanelOnFakeDevices, SetsTheListDoesNotDescribeReadMultipleChannels)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    // These masks match neither the pair (0b11) nor any single channel, so the box shows "Multiple
    // channels" with no item selected.
    for (int set : { 0b101, 0b110, 0b111 })
    {
        auto setup = devices().getAudioDeviceSetup();
        setup.inputChannels = set;
        setup.useDefaultInputChannels = false;
        ASSERT_EQ (devices().setAudioDeviceSetup (setup, true), "");
        EXPECT_TRUE (channelBoxReads (view, "Multiple channels")) << set;
        EXPECT_EQ (view.channel->getSelectedId(), 0) << set;
    }
}

TEST_F (SettingsPanelOnFakeDevices, AZeroCurrentRateFiguresBuffersAt48000)
{
    // The device reports 0 Hz, so buffer times are figured at 48000: 256 / 48000 = 5.33 ms and 512
    // / 48000 = 10.67 ms, rather than 5.8 and 11.6 ms at the fake's 44100.
    behaviour.reportsZeroRate = true;
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    EXPECT_EQ (PanelView::items (*view.buffer), (Items { { 256, "256 samples (5.3 ms)" }, { 512, "512 samples (10.7 ms)" } }));
}

TEST_F (SettingsPanelOnFakeDevices, AnInputDeviceWithoutChannelsReadsNoChannels)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    // ID 2 is the second input entry, the fake's "Fake Silent Input", which has no channels.
    view.input->setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (devices().getAudioDeviceSetup().inputDeviceName, "Fake Silent Input");
    EXPECT_EQ (view.channel->getText(), "No channels");
    EXPECT_FALSE (view.channel->isEnabled());
}

TEST_F (SettingsPanelOnFakeDevices, ARefusedSetupRaisesTheAlertAndCancelStillRestores)
{
    auto view = openPanel();
    ASSERT_TRUE (view.complete());
    // The fake opens at 44100 Hz, the rate Cancel must bring back.
    ASSERT_EQ (view.rate->getText(), "44100 Hz");

    // The refusal is armed before the choice, so the set-up attempt fails.
    behaviour.refusedRate = 48000.0;
    view.rate->setSelectedId (48000, juce::sendNotificationSync);
    // The alert arrives asynchronously.
    ASSERT_TRUE (pumpMessagesUntil ([] { return topAlertTitle().isNotEmpty(); }));
    EXPECT_EQ (topAlertTitle(), "Audio Settings");

    // The controls show what is open now: nothing.
    EXPECT_EQ (devices().getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (view.rate->isEnabled());
    EXPECT_EQ (view.rate->getNumItems(), 0);
    EXPECT_FALSE (view.buffer->isEnabled());
    EXPECT_EQ (view.channel->getText(), "No input");

    // Any open alert is dismissed before Cancel runs.
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    view.cancel->triggerClick();
    ASSERT_TRUE (panelClosed());
    ASSERT_NE (devices().getCurrentAudioDevice(), nullptr);
    // Cancel reopens the fake device at the rate the panel opened on (44100 Hz) and stores the
    // set-up under the "Fake" type.
    EXPECT_EQ (devices().getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
    const auto stored = settings->getXmlValue ("audioSetup");
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("deviceType"), "Fake");
}
