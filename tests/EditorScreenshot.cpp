// Renders the standalone editor with a few captures, a lit meter and a previewed cell
// into a PNG file, or with the About card open, or with the note run panel after a run:
//     ventora_editor_screenshot <output.png> [--about | --note-run | --sorted]
#include "EditorSupport.h"
#include "run/KeyGridView.h"
#include "SyntheticInstrument.h"

#include <iostream>

int main (int argc, char** argv)
{
    // The flags are only recognised with exactly three arguments, so an unknown second argument
    // leaves all three false and falls through to the usage message with exit code 2.
    const bool about = argc == 3 && juce::String (argv[2]) == "--about";
    const bool noteRun = argc == 3 && juce::String (argv[2]) == "--note-run";
    const bool sorted = argc == 3 && juce::String (argv[2]) == "--sorted";
    if (argc != 2 && ! about && ! noteRun && ! sorted)
    {
        std::cerr << "usage: ventora_editor_screenshot <output.png> [--about | --note-run | --sorted]\n";
        return 2;
    }

    // Declared before the processor and editor so that it is destroyed after them.
    juce::ScopedJuceInitialiser_GUI gui;
    auto processor = makeEditorProcessor (true);
    processor->setMatrixDimensions (8, 4);
    // captureClicks switches listening off when it finishes, which is why it is switched back on
    // below.
    captureClicks (*processor, { 0.08f, 0.11f, 0.14f, 0.17f, 0.21f, 0.25f, 0.29f, 0.33f, 0.38f, 0.43f, 0.48f,
                                 0.53f, 0.59f, 0.65f, 0.71f, 0.78f, 0.85f, 0.93f, 0.72f });
    processor->setListening (true);

    Editor editor (*processor);
    // With the timer stopped, the editor only advances on the explicit tick calls, so the snapshot
    // does not depend on timing.
    EditorTestAccess::stopTimer (editor);
    playBlock (*processor, 0.42f);
    // The tick brings the block just played into the editor's display.
    EditorTestAccess::tick (editor);
    processor->startCellPreview (2, 1);
    // The flash is written directly so the previewed cell at column 2, row 1 shows a highlight
    // without waiting for an animation.
    EditorTestAccess::flash (editor, 2, 1) = 0.8f;

    if (about)
    {
        // A synthetic mouse-down at this fixed point in editor coordinates; the thirty ticks after
        // it advance the editor's animation by hand, because the timer is stopped.
        const juce::Point<float> logo (80.0f, 40.0f);
        const auto now = juce::Time::getCurrentTime();
        editor.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), logo, {},
                                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                            &editor, &editor, now, logo, now, 1, false));
        for (int i = 0; i < 30; ++i)
            EditorTestAccess::tick (editor);
    }

    if (noteRun)
    {
        // Three keys an octave apart, four velocities, two round robins, answered by a
        // synthetic instrument; the panel shows the middle key.
        ventora::RunSettings run;
        // With step 12, the run covers keys 48, 60 and 72, and 60 is the key shown in the grid
        // below.
        run.lowKey = 48;
        run.highKey = 72;
        run.step = 12;
        run.roundRobins = 2;
        run.noteSeconds = 0.3;
        run.tailSeconds = 0.4;
        run.gapSeconds = 0.05;
        processor->setRunSettings (run);
        // An empty string means the run started; otherwise it holds the reason, which is printed
        // before exiting with code 1.
        if (const auto why = processor->startNoteRun (run); why.isNotEmpty())
        {
            std::cerr << "the run did not start: " << why << "\n";
            return 1;
        }
        playRunAnswered (*processor);
        // Calls the button's handler directly. If there is no panel, or no KeyGridView among its
        // direct children, the key is simply not selected.
        EditorTestAccess::runButton (editor).onClick();
        if (auto* panel = EditorTestAccess::noteRunPanel (editor))
            for (auto* child : panel->getChildren())
                if (auto* grid = dynamic_cast<KeyGridView*> (child))
                    grid->showKey (60);
        EditorTestAccess::tick (editor);
    }

    if (sorted)
    {
        // A take of plucked notes sorted by pitch: three keys, the one shown played four times.
        processor->setMatrixDimensions (4, 2);
        processor->setSortChoice ({ ventora::SortBy::pitch, 0 });
        processor->setListening (true);
        const double rate = processor->getCurrentSampleRate();
        // Seven notes: key 57 four times, key 64 twice and key 69 once.
        for (const auto& [key, level] : std::vector<std::pair<int, float>> { { 57, 0.2f }, { 57, 0.4f }, { 64, 0.35f }, { 57, 0.15f },
                                                                              { 69, 0.5f }, { 57, 0.6f }, { 64, 0.3f } })
        {
            juce::AudioBuffer<float> note (2, (int) (1.5 * rate)); // the last half second silent
            note.clear();
            // Equal temperament with key 69 at 440 Hz, so 57 gives 220 Hz and 64 gives about 329.6
            // Hz.
            const double hz = 440.0 * std::pow (2.0, (key - 69) / 12.0);
            for (int i = 0; i < (int) rate; ++i)
            {
                const double t = i / rate;
                // A decaying fundamental plus a second harmonic at 0.4 of its level; exp(-6t) has
                // fallen to about 0.25% by the end of the written second.
                const auto x = (float) (level * std::exp (-6.0 * t) * (std::sin (juce::MathConstants<double>::twoPi * hz * t)
                                                                        + 0.4 * std::sin (juce::MathConstants<double>::twoPi * 2.0 * hz * t)));
                note.setSample (0, i, x);
                note.setSample (1, i, x);
            }
            // At 44100 Hz a note is 66150 samples: 129 full blocks and a last block that copies
            // 102 samples, with the rest of that block left silent.
            for (int start = 0; start < note.getNumSamples(); start += 512)
            {
                juce::AudioBuffer<float> block (2, 512);
                block.clear();
                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, note, ch, start, std::min (512, note.getNumSamples() - start));
                juce::MidiBuffer midi;
                processor->processBlock (block, midi);
            }
            processor->waitForPendingCaptures(); // as fast as this plays, the worker keeps up
        }
        processor->waitForPendingCaptures();
        EditorTestAccess::tick (editor);
    }

    // Snapshot of the whole editor at scale 1.
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    // The old file is deleted first because a FileOutputStream on an existing file appends to it
    // rather than replacing it.
    output.deleteFile();
    juce::FileOutputStream stream (output);
    if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
    {
        std::cerr << "cannot write " << output.getFullPathName() << "\n";
        return 1;
    }
    return 0;
}
