/*
 * A panel over the editor's band that edits, starts and cancels a run of notes sampled over MIDI,
 * with free helpers that read and write key names and remaining time. Typing in any field calls
 * keepSettings, which reads every field through readSettings and hands runnable settings to the
 * processor. A 10 Hz timer pulls settings and save loudness back from the processor, shows them
 * only when they differ from the shownSettings and shownLoudness copies, and rebuilds the status
 * text and key grid from the run's progress. The panel class is reachable only through
 * createNoteRunPanel.
 */
#include "run/NoteRunPanel.h"

#include "ui/AudioSettingsPanel.h"
#include "ui/EditorStyle.h"
#include "run/KeyGridView.h"

#include <array>
#include <cmath>

// Returns 0..127 for a MIDI number or a note name, and -1 for anything else. A name is a letter,
// an optional sharp or flat and an octave that may be negative, with middle C as C4: "F#3" gives 5
// + 1 + (3 + 1) * 12 = 54. The text is uppercased first, so "eb2" reads as E flat 2 (27).
int parseKey (const juce::String& input)
{
    const auto text = input.trim().toUpperCase();
    if (text.isEmpty())
        return -1;
    // Plain digits are a key number; the check holds no sign, so a negative number fails the
    // letter test below instead.
    if (text.containsOnly ("0123456789"))
    {
        const int key = text.getIntValue();
        return key <= 127 ? key : -1;
    }
    // Indexed by letter - 'A', the semitone of each natural above C.
    static const int semitones[] = { 9, 11, 0, 2, 4, 5, 7 }; // A..G
    const auto letter = text[0];
    if (letter < 'A' || letter > 'G')
        return -1;
    int key = semitones[letter - 'A'];
    int i = 1;
    if (text[i] == '#') { ++key; ++i; }
    else if (text[i] == 'B') { --key; ++i; }
    const auto octave = text.substring (i);
    // The octave must be digits with any leading minus signs; a lone "-" is rejected.
    if (octave.isEmpty() || ! octave.trimCharactersAtStart ("-").containsOnly ("0123456789") || octave.trimCharactersAtStart ("-").isEmpty())
        return -1;
    key += (octave.getIntValue() + 1) * 12;
    // Names that land outside the MIDI range, such as "Cb-1" (-1) or "G#9" (128), are rejected.
    return key >= 0 && key <= 127 ? key : -1;
}

juce::String formatKey (int key)
{
    return ventora::noteName (key);
}

// Rounds up so the display never shows 0 s while time remains; 125.2 s becomes 126, shown as "2
// min 06 s". Negative input shows "0 s".
juce::String formatTimeLeft (double seconds)
{
    const int s = (int) std::ceil (std::max (0.0, seconds));
    if (s < 60)
        return juce::String (s) + " s";
    return juce::String (s / 60) + " min " + juce::String (s % 60).paddedLeft ('0', 2) + " s";
}

namespace
{
class NoteRunPanel final : public juce::Component, private juce::Timer
{
public:
    NoteRunPanel (OstrelautosamplerAudioProcessor& p, std::function<void()> closeCallback)
        : processor (p), keyGrid (p), onClose (std::move (closeCallback))
    {
        lookAndFeel = createPanelLookAndFeel();
        setLookAndFeel (lookAndFeel.get());
        setInterceptsMouseClicks (true, true);

        // Fields are filled before their onTextChange hooks are set, and with notifications off,
        // so loading does not write settings back.
        showSettings (processor.getRunSettings());

        for (auto* field : fields())
        {
            field->setColour (juce::TextEditor::backgroundColourId, black.withAlpha ((juce::uint8) 0x94));
            field->setColour (juce::TextEditor::outlineColourId, optionsGold.withAlpha ((juce::uint8) 0xc2));
            field->setColour (juce::TextEditor::focusedOutlineColourId, optionsGold);
            field->setColour (juce::TextEditor::textColourId, cream);
            field->setFont (boldFont (11.5f));
            field->setIndents (4, 2);
            addAndMakeVisible (*field);
        }
        for (auto* label : labels())
        {
            label->setJustificationType (juce::Justification::centredRight);
            label->setColour (juce::Label::textColourId, juce::Colour (0xf0f6f1e2));
            label->setFont (boldFont (11.5f));
            addAndMakeVisible (*label);
        }
        for (auto* field : fields())
            field->onTextChange = [this] { keepSettings(); };
        // Replaces the hook the loop above gave this field. A count from 1 to maxRunVelocities
        // rewrites the list with evenly spread velocities; setting the list quietly does not fire
        // its own hook, so keepSettings is called here. Any other count leaves the list as typed.
        velocityCount.onTextChange = [this]
        {
            const int n = velocityCount.getText().getIntValue();
            if (n >= 1 && n <= ventora::maxRunVelocities)
                velocityList.setText (ventora::formatVelocities (ventora::spreadVelocities (n)), false);
            keepSettings();
        };
        for (auto* button : { &startButton, &cancelButton, &closeButton })
        {
            button->setColour (juce::TextButton::textColourOffId, optionsGold);
            button->setColour (juce::TextButton::textColourOnId, optionsGold);
            addAndMakeVisible (*button);
        }
        loopsToggle.setColour (juce::ToggleButton::textColourId, juce::Colour (0xf0f6f1e2));
        loopsToggle.setTooltip ("Sustained notes (organ, strings, pads) loop while a key is held; decaying ones stay one-shots");
        loopsToggle.onClick = [this] { keepSettings(); };
        addAndMakeVisible (loopsToggle);
        loudnessBox.setTooltip ("How loud SAVE writes the samples");
        loudnessBox.onChange = [this] { loudnessChosen(); };
        addAndMakeVisible (loudnessBox);
        startButton.onClick = [this] { start(); };
        cancelButton.onClick = [this] { processor.cancelNoteRun(); };
        closeButton.onClick = [this] { if (onClose) onClose(); };

        status.setColour (juce::Label::textColourId, cream);
        status.setFont (plainFont (11.0f));
        status.setJustificationType (juce::Justification::topLeft);
        addAndMakeVisible (status);
        addAndMakeVisible (keyGrid);

        // Called once at once so the status, buttons and fields are right before the first tick.
        timerCallback();
        startTimerHz (10);
    }

    ~NoteRunPanel() override
    {
        // The look-and-feel member is destroyed after this body, and JUCE must not find it still
        // set on the component when it goes.
        setLookAndFeel (nullptr);
    }

    // What START would play; empty settings and `why` set when a field cannot be read.
    ventora::RunSettings readSettings (juce::String& why) const
    {
        // midiChannel is left at its default; keepSettings carries the shown channel over, since
        // no field edits it.
        ventora::RunSettings s;
        s.lowKey = parseKey (lowKey.getText());
        s.highKey = parseKey (highKey.getText());
        s.step = step.getText().getIntValue();
        s.velocities = ventora::parseVelocities (velocityList.getText());
        s.roundRobins = roundRobins.getText().getIntValue();
        s.noteSeconds = noteSeconds.getText().getDoubleValue();
        s.tailSeconds = tailSeconds.getText().getDoubleValue();
        s.gapSeconds = gapSeconds.getText().getDoubleValue();
        s.loops = loopsToggle.getToggleState();
        // parseKey's -1 is caught first, so runSettingsProblem never sees an unreadable key.
        if (s.lowKey < 0 || s.highKey < 0)
            why = "Keys are MIDI numbers or names such as C1, F#3";
        else
            why = ventora::runSettingsProblem (s);
        return s;
    }

    // Only the band is the panel's: the header above it and the strip below stay the editor's,
    // so SAVE, SETTINGS and the logo answer while the panel is open.
    bool hitTest (int x, int y) override
    {
        return bandBounds().contains (x, y);
    }

    void paint (juce::Graphics& g) override
    {
        const auto band = bandBounds();
        paintPanelCard (g, band);
        g.setColour (optionsGold.withAlpha ((juce::uint8) 0xf0));
        g.setFont (boldFont (11.5f));
        g.drawFittedText ("SAMPLE AN INSTRUMENT OVER MIDI", { 20, band.getY() + 12, getWidth() - 40, 14 }, juce::Justification::centred, 1);
    }

    void resized() override
    {
        const auto band = bandBounds();
        // The band's inside, below the title drawn at band top + 12: a 330-pixel settings column
        // on the left, a 12-pixel gap, and the key grid in the rest.
        auto area = juce::Rectangle<int> (20, band.getY() + 30, getWidth() - 40, band.getHeight() - 42);
        auto left = area.removeFromLeft (330);
        area.removeFromLeft (12);
        keyGrid.setBounds (area);

        // Takes the next 17-pixel line from the left column, leaving 2 pixels under it.
        const auto row = [&left]
        {
            auto line = left.removeFromTop (17);
            left.removeFromTop (2);
            return line;
        };
        // Lays components left to right with 4 pixels between them; a width of 0 gives that
        // component all of the line that is left, so each row's last item stretches.
        const auto place = [] (juce::Rectangle<int> line, std::initializer_list<std::pair<juce::Component*, int>> items)
        {
            for (const auto& [component, width] : items)
            {
                component->setBounds (width > 0 ? line.removeFromLeft (width) : line);
                line.removeFromLeft (4);
            }
        };
        place (row(), { { &keysLabel, 92 }, { &lowKey, 44 }, { &toLabel, 18 }, { &highKey, 44 }, { &stepLabel, 50 }, { &step, 0 } });
        place (row(), { { &velocitiesLabel, 92 }, { &velocityCount, 28 }, { &velocityList, 0 } });
        place (row(), { { &roundRobinLabel, 92 }, { &roundRobins, 28 }, { &loopsToggle, 0 } });
        place (row(), { { &timesLabel, 92 }, { &noteSeconds, 40 }, { &tailSeconds, 40 }, { &gapSeconds, 0 } });
        left.removeFromTop (2);
        place (left.removeFromTop (20), { { &startButton, 70 }, { &cancelButton, 70 }, { &closeButton, 70 }, { &loudnessBox, 0 } });
        left.removeFromTop (4);
        status.setBounds (left);
    }

private:
    std::array<juce::TextEditor*, 9> fields()
    {
        return { &lowKey, &highKey, &step, &velocityCount, &velocityList, &roundRobins, &noteSeconds, &tailSeconds, &gapSeconds };
    }
    std::array<juce::Label*, 6> labels()
    {
        return { &keysLabel, &toLabel, &stepLabel, &velocitiesLabel, &roundRobinLabel, &timesLabel };
    }

    juce::Rectangle<int> bandBounds() const { return panelBandBounds (getLocalBounds()); }

    // Sets text with notifications off so the fields' hooks do not fire, and records what was
    // shown, for the timer to compare with the processor's copy.
    void showSettings (const ventora::RunSettings& s)
    {
        lowKey.setText (formatKey (s.lowKey), false);
        highKey.setText (formatKey (s.highKey), false);
        step.setText (juce::String (s.step), false);
        velocityCount.setText (juce::String ((int) s.velocities.size()), false);
        velocityList.setText (ventora::formatVelocities (s.velocities), false);
        roundRobins.setText (juce::String (s.roundRobins), false);
        noteSeconds.setText (ventora::formatSeconds (s.noteSeconds), false);
        tailSeconds.setText (ventora::formatSeconds (s.tailSeconds), false);
        gapSeconds.setText (ventora::formatSeconds (s.gapSeconds), false);
        loopsToggle.setToggleState (s.loops, juce::dontSendNotification);
        shownSettings = s;
    }

    // The processor keeps what the fields say whenever they make settings a run could start
    // with; a half-typed field leaves the last good settings in place.
    void keepSettings()
    {
        juce::String why;
        auto s = readSettings (why);
        if (why.isNotEmpty())
            return;
        // Keeps the channel the panel last showed, because readSettings always yields the default
        // channel.
        s.midiChannel = shownSettings.midiChannel;
        processor.setRunSettings (s);
        // Updated so the next timer tick does not mistake this write for a change made elsewhere.
        shownSettings = s;
    }

    // The save's loudness, as the processor keeps it (a host's state may change it).
    void showLoudness (const ventora::LoudnessChoice& c)
    {
        // Item ids are the mode's value plus one, so the items must stay in the order of
        // LoudnessMode's values.
        loudnessBox.clear (juce::dontSendNotification);
        loudnessBox.addItem ("As played", 1);
        loudnessBox.addItem ("Instrument", 2);
        // The per-sample item shows the kept target only when that mode is chosen, else a target
        // of -16 LUFS; the label is formatLoudness's text after its colon, plus " LUFS".
        const double target = c.mode == ventora::LoudnessMode::eachSample ? c.targetLufs : -16.0;
        loudnessBox.addItem (ventora::formatLoudness ({ ventora::LoudnessMode::eachSample, target }).fromFirstOccurrenceOf (":", false, false)
                                 + " LUFS", 3);
        loudnessBox.setSelectedId ((int) c.mode + 1, juce::dontSendNotification);
        shownLoudness = c;
    }

    void loudnessChosen()
    {
        const int id = loudnessBox.getSelectedId();
        // An id under 1 means no item is selected, as while showLoudness refills the box.
        if (id < 1)
            return;
        ventora::LoudnessChoice c { (ventora::LoudnessMode) (id - 1), shownLoudness.targetLufs };
        // Switching into the per-sample mode from another one takes the -16 LUFS the item was
        // labelled with, not an old stored target.
        if (c.mode == ventora::LoudnessMode::eachSample && shownLoudness.mode != c.mode)
            c.targetLufs = -16.0;
        processor.setSaveLoudness (c);
        shownLoudness = c;
    }

    void start()
    {
        juce::String why;
        const auto settings = readSettings (why);
        // The processor is asked only when the fields are runnable; what it returns becomes the
        // message shown.
        if (why.isEmpty())
            why = processor.startNoteRun (settings);
        message = why;
        // Refreshes at once instead of waiting up to 100 ms for the timer.
        timerCallback();
    }

    juce::String progressText (const ventora::NoteRunEngine::Progress& progress, bool running) const
    {
        juce::String text;
        if (running && progress.roomCheck == ventora::NoteRunEngine::RoomCheck::measuring)
            text << "Listening to the room, no note sounding\n";
        else if (running)
            text << "Key " << KeyGridView::keyName (progress.current.key) << "  velocity " << progress.current.velocity
                 << "  round robin " << (progress.current.roundRobin + 1) << "\n";
        text << progress.done << " / " << progress.total << " notes";
        if (running)
            text << ", " << formatTimeLeft (progress.secondsLeft) << " left";
        else if (progress.done < progress.total)
            text << ", cancelled";
        text << "\n";
        if (progress.silent > 0)
            text << progress.silent << (progress.silent == 1 ? " note" : " notes") << " made no sound: left empty\n";
        if (progress.clipped > 0)
            text << clippedText (processor.getClippedRunNotes());
        return text;
    }

    // By key and velocity, so the gain can come down before the next run.
    static juce::String clippedText (const std::vector<ventora::RunNote>& clipped)
    {
        // At most four notes are listed: six clipped notes show four and then "and 2 more".
        constexpr size_t shown = 4;
        juce::StringArray notes;
        for (size_t i = 0; i < clipped.size() && i < shown; ++i)
            notes.add (formatKey (clipped[i].key) + " at " + juce::String (clipped[i].velocity));
        if (clipped.size() > shown)
            notes.add ("and " + juce::String ((int) (clipped.size() - shown)) + " more");
        return "Clipped: " + notes.joinIntoString (", ") + ". Lower the input gain and run again.\n";
    }

    void timerCallback() override
    {
        // Settings restored under the panel (a host's state) replace what it shows.
        if (const auto kept = processor.getRunSettings(); kept != shownSettings)
            showSettings (kept);
        // An empty box is filled even when the loudness matches the default copy, as on the first
        // tick.
        if (const auto loudness = processor.getSaveLoudness(); loudness != shownLoudness || loudnessBox.getNumItems() == 0)
            showLoudness (loudness);

        const auto progress = processor.getNoteRunProgress();
        const bool running = processor.isNoteRunActive();
        startButton.setEnabled (! running);
        cancelButton.setEnabled (running);
        // The settings cannot be edited while a run plays them.
        for (auto* field : fields())
            field->setReadOnly (running);
        loopsToggle.setEnabled (! running);

        juce::String text;
        // A message from START shows only while no run is under way, and is cleared once one runs,
        // so an old error does not outlast the run it blocked.
        if (message.isNotEmpty() && ! running)
            text << message << "\n";
        if (progress.roomCheck == ventora::NoteRunEngine::RoomCheck::tooLoud)
            text << ventora::roomProblem (progress.room) << "\n";
        else if (progress.total > 0)
            text << progressText (progress, running);
        // The run's measured room is preferred; before a run has measured one, the keyed take's
        // room is shown if it has one.
        if (const auto room = progress.room.measured ? progress.room : processor.getKeyedTake().getRoom(); room.measured)
            text << ventora::formatRoom (room) << "\n";
        if (! processor.isTakeProtected())
            text << "\n" << ventora::takeNotProtectedNotice;
        status.setText (text, juce::dontSendNotification);
        if (running)
            message.clear();
        keyGrid.refresh();
    }

    OstrelautosamplerAudioProcessor& processor;
    std::unique_ptr<juce::LookAndFeel> lookAndFeel;
    juce::TextEditor lowKey, highKey, step, velocityCount, velocityList, roundRobins, noteSeconds, tailSeconds, gapSeconds;
    juce::Label keysLabel { {}, "Keys:" }, toLabel { {}, "to" }, stepLabel { {}, "step" },
                velocitiesLabel { {}, "Velocities:" }, roundRobinLabel { {}, "Round robins:" }, timesLabel { {}, "Note/tail/gap s:" };
    juce::ToggleButton loopsToggle { "Loop sustained notes" };
    juce::ComboBox loudnessBox;
    ventora::LoudnessChoice shownLoudness;
    juce::TextButton startButton { "START" }, cancelButton { "CANCEL" }, closeButton { "CLOSE" };
    juce::Label status;
    KeyGridView keyGrid;
    juce::String message;
    ventora::RunSettings shownSettings;
    std::function<void()> onClose;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoteRunPanel)
};
} // namespace

// The only way to make the panel, whose class is private to this file.
std::unique_ptr<juce::Component> createNoteRunPanel (OstrelautosamplerAudioProcessor& processor, std::function<void()> onClose)
{
    return std::make_unique<NoteRunPanel> (processor, std::move (onClose));
}
