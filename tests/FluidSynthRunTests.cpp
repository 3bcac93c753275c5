// A note run against a real instrument: Debian's FluidSynth (its library, General MIDI piano and
// strings from fluid-soundfont-gm, reverb and chorus off) answers the processor's MIDI a block
// later, offline. Every saved WAV must match FluidSynth's own render of that note, aligned by
// onset, over the whole file, and hold every frame of the render above the levels the run keeps:
// nothing of a slow attack or a soft tail may be missing. FluidSynth starts a voice that has played before differently, in its first 128 frames (by
// up to -40 dB of the peak), from one never used, whatever the earlier note was: so the run's
// first note is compared with a fresh synth's render, every later one with a synth that has
// played a note before. Measured: they match to 24-bit precision (-117 dB of the peak).
#include "TestSupport.h"

#include <fluidsynth.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
const char* const soundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

class FluidInstrument
{
public:
    explicit FluidInstrument (int program = 0, const char* font = soundFont)
    {
        settings = new_fluid_settings();
        fluid_settings_setnum (settings, "synth.sample-rate", rate);
        fluid_settings_setint (settings, "synth.reverb.active", 0);
        fluid_settings_setint (settings, "synth.chorus.active", 0);
        fluid_settings_setnum (settings, "synth.gain", 1.0); // its default 0.2 leaves soft notes under the onset level
        synth = new_fluid_synth (settings);
        loaded = fluid_synth_sfload (synth, font, 1) != FLUID_FAILED
                 && fluid_synth_program_change (synth, 0, program) == FLUID_OK;
    }

    ~FluidInstrument()
    {
        delete_fluid_synth (synth);
        delete_fluid_settings (settings);
    }

    bool isLoaded() const { return loaded; }

    void send (const juce::MidiMessage& m)
    {
        const int channel = m.getChannel() - 1;
        if (m.isNoteOn())
            fluid_synth_noteon (synth, channel, m.getNoteNumber(), m.getVelocity());
        else if (m.isNoteOff())
            fluid_synth_noteoff (synth, channel, m.getNoteNumber());
        else if (m.isAllNotesOff())
            fluid_synth_all_notes_off (synth, channel);
    }

    void render (juce::AudioBuffer<float>& out, int start, int n)
    {
        fluid_synth_write_float (synth, n, out.getWritePointer (0), start, 1, out.getWritePointer (1), start, 1);
    }

    // The note alone, played `lead` frames in (the synth works in blocks of 64 frames, and a
    // note's attack depends on where in one it starts): held for `held` frames, then `after` more.
    juce::AudioBuffer<float> renderNote (int key, int velocity, int lead, int held, int after)
    {
        juce::AudioBuffer<float> out (2, lead + held + after);
        out.clear();
        render (out, 0, lead);
        fluid_synth_noteon (synth, 0, key, velocity);
        render (out, lead, held);
        fluid_synth_noteoff (synth, 0, key);
        render (out, lead + held, after);
        return out;
    }

    // A note played and let ring out, leaving the synth on a 64-frame block boundary as before.
    void playAndLetGo()
    {
        renderNote (60, 100, 0, 64 * 375, 64 * 4000);
    }

private:
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    bool loaded = false;
};

// Where a render and a file are aligned: far above a 24-bit step, far under a soft note.
int onsetOf (const juce::AudioBuffer<float>& audio, float level = 1.0e-4f)
{
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            if (std::abs (audio.getSample (ch, i)) >= level)
                return i;
    return -1;
}

int lastFrameAbove (const juce::AudioBuffer<float>& audio, float level)
{
    for (int i = audio.getNumSamples(); --i >= 0;)
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            if (std::abs (audio.getSample (ch, i)) > level)
                return i;
    return -1;
}

// Plays the run to its end, the instrument hearing each block's MIDI at its own frame, one block
// later. Returns the note-on frames in the instrument's time.
std::vector<juce::int64> playRun (Processor& p, FluidInstrument& instrument)
{
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi, pending;
    std::vector<juce::int64> noteOnFrames;
    for (int i = 0; i < 1000000 && p.isNoteRunActive(); ++i)
    {
        for (const auto meta : pending)
            if (meta.getMessage().isNoteOn())
                noteOnFrames.push_back ((juce::int64) i * blockSize + meta.samplePosition);
        block.clear();
        int at = 0;
        for (const auto meta : pending)
        {
            instrument.render (block, at, meta.samplePosition - at);
            at = meta.samplePosition;
            instrument.send (meta.getMessage());
        }
        instrument.render (block, at, blockSize - at);
        p.processBlock (block, midi);
        pending.swapWith (midi);
    }
    p.waitForPendingCaptures();
    return noteOnFrames;
}

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr)
        return audio;
    audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}
} // namespace

struct Instrument
{
    const char* name;
    int program;
    std::vector<int> keys, velocities;
    int roundRobins;
};

TEST (FluidSynthRun, EverySavedNoteIsTheInstrumentsWholeNote)
{
    // A piano's hammer and decay, and strings that swell in over a quarter of a second.
    const Instrument instruments[] = { { "piano", 0, { 48, 60, 72 }, { 60, 120 }, 2 },
                                       { "strings", 48, { 55, 79 }, { 30, 100 }, 1 } };
    for (const auto& inst : instruments)
    {
        SCOPED_TRACE (inst.name);
        FluidInstrument instrument (inst.program);
        ASSERT_TRUE (instrument.isLoaded()) << soundFont;

        auto p = makePrepared (rate, 2);
        ventora::RunSettings s;
        s.lowKey = inst.keys.front();
        s.highKey = inst.keys.back();
        s.step = inst.keys[1] - inst.keys[0];
        s.velocities = inst.velocities;
        s.roundRobins = inst.roundRobins;
        s.noteSeconds = 0.5;
        s.tailSeconds = 6.0; // long enough for every release to end by the silence rule
        // A key struck again while its last voice still releases far under the floor is cut
        // by the synth (its render of the note alone never is): give each voice time to end.
        s.gapSeconds = 3.0;
        s.loops = false; // a loop's crossfade is written into the audio: here every frame is compared
        ASSERT_EQ (p->startNoteRun (s), "");

        const auto noteOnFrames = playRun (*p, instrument);
        ASSERT_FALSE (p->isNoteRunActive());
        for (const auto& [note, state] : p->getNoteRunStates())
            EXPECT_EQ (state, ventora::NoteRunEngine::NoteState::captured) << note.key;

        TempFolder temp;
        const auto result = p->exportSamples (temp.root, inst.name);
        ASSERT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
        const int layers = (int) inst.velocities.size();
        ASSERT_EQ (result.cellsWritten, (int) inst.keys.size() * layers * inst.roundRobins);

        // Each file against the note rendered in a synth of its own, aligned by onset: the
        // largest difference relative to the note's peak, over the file and over every frame
        // of the render that sounds above the levels the run keeps (the fade's frames, after
        // the last of those, may only be quieter).
        const auto levels = ventora::runLevelsFor (p->getKeyedTake().getRoom());
        float worst = 0.0f;
        for (int key : inst.keys)
            for (int layer = 0; layer < layers; ++layer)
                for (int rr = 0; rr < inst.roundRobins; ++rr)
                {
                    const auto name = ventora::exportFileName (inst.name, key, layer, rr);
                    SCOPED_TRACE (name.toStdString());
                    const auto saved = readWav (temp.root.getChildFile (name));
                    ASSERT_GT (saved.getNumSamples(), 0);
                    const auto cell = p->getKeyedTake().gridOf (key).cells[(size_t) (layer + rr * layers)];
                    EXPECT_EQ (cell.note.velocity, inst.velocities[(size_t) layer]);

                    FluidInstrument alone (inst.program);
                    if (cell.noteIndex > 0)
                        alone.playAndLetGo();
                    const int lead = (int) (noteOnFrames[(size_t) cell.noteIndex] % 64);
                    const auto reference = alone.renderNote (key, cell.note.velocity, lead, (int) (0.5 * rate), (int) (8.0 * rate));
                    ASSERT_GE (onsetOf (saved), 0);
                    const int shift = onsetOf (reference) - onsetOf (saved);
                    const float peak = reference.getMagnitude (0, reference.getNumSamples());
                    const int first = onsetOf (reference, levels.nearFloor), last = lastFrameAbove (reference, levels.endLevel (peak));
                    EXPECT_GE (first - shift, 0) << "the file lacks the attack's first " << shift - first << " frames";
                    const int fadeStart = saved.getNumSamples() - (int) std::lround (0.02 * rate);
                    EXPECT_LT (last - shift, fadeStart) << "the file lacks " << last - shift - fadeStart + 1 << " frames of the tail";
                    float diff = 0.0f;
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = std::min (0, first - shift); i < std::max (saved.getNumSamples(), last - shift + 1); ++i)
                        {
                            const int j = i + shift;
                            const float expected = j >= 0 && j < reference.getNumSamples() ? reference.getSample (ch, j) : 0.0f;
                            const float got = i >= 0 && i < saved.getNumSamples() ? saved.getSample (ch, i) : 0.0f;
                            if (i >= fadeStart && i < saved.getNumSamples())
                                diff = std::max (diff, std::abs (got) - std::abs (expected));
                            else
                                diff = std::max (diff, std::abs (got - expected));
                        }
                    worst = std::max (worst, diff / peak);
                }
        std::printf ("%s: worst difference %.3g of the peak (%.1f dB)\n", inst.name, worst, 20.0 * std::log10 (std::max (worst, 1.0e-12f)));
        EXPECT_LT (worst, 1.0e-5f); // 24-bit files: one step is -117 dB of the piano's softest note's peak

        // The presets hold every file, each key at its own pitch.
        const auto sfz = temp.root.getChildFile (juce::String (inst.name) + ".sfz").loadFileAsString();
        int regions = 0;
        for (const auto& line : juce::StringArray::fromLines (sfz))
            regions += line.contains (" sample=" + juce::String (inst.name) + "_k") ? 1 : 0;
        EXPECT_EQ (regions, result.cellsWritten);
    }
}

namespace
{
// The level of `audio` over [from, to) in windows of `window` frames every `hop`, in dB of full scale.
std::vector<double> windowLevels (const juce::AudioBuffer<float>& audio, int from, int to, int window, int hop)
{
    std::vector<double> levels;
    for (int start = from; start + window <= to; start += hop)
    {
        double sum = 0.0;
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            for (int i = start; i < start + window; ++i)
                sum += (double) audio.getSample (ch, i) * audio.getSample (ch, i);
        levels.push_back (10.0 * std::log10 (std::max (sum / (window * audio.getNumChannels()), 1.0e-20)));
    }
    return levels;
}

// The largest step between neighbouring frames over [from, to): a click stands out in it.
float largestStep (const juce::AudioBuffer<float>& audio, int from, int to)
{
    float largest = 0.0f;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int i = std::max (1, from); i < to; ++i)
            largest = std::max (largest, std::abs (audio.getSample (ch, i) - audio.getSample (ch, i - 1)));
    return largest;
}
} // namespace

// Sustained and decaying General MIDI programs sampled by a run, saved, and played back from the
// saved SoundFont by FluidSynth with each key held three times as long as it was sampled.
TEST (FluidSynthRun, SustainedNotesLoopInTheSavedSoundFontAndDecayingOnesStayOneShots)
{
    struct Program { const char* name; int program; bool sustained; };
    const Program programs[] = { { "organ", 19, true }, { "strings", 48, true }, { "flute", 73, true },
                                 { "piano", 0, false }, { "vibes", 11, false } };
    const std::vector<int> keys { 48, 55, 62, 69, 76 };
    constexpr double noteSeconds = 3.0;
    int sustainedNotes = 0, sustainedLoops = 0;
    for (const auto& program : programs)
    {
        SCOPED_TRACE (program.name);
        FluidInstrument instrument (program.program);
        ASSERT_TRUE (instrument.isLoaded()) << soundFont;
        auto p = makePrepared (rate, 2);
        ventora::RunSettings s;
        s.lowKey = keys.front();
        s.highKey = keys.back();
        s.step = keys[1] - keys[0];
        s.velocities = { 100 };
        s.noteSeconds = noteSeconds;
        s.tailSeconds = 4.0;
        s.gapSeconds = 1.0;
        ASSERT_EQ (p->startNoteRun (s), "");
        playRun (*p, instrument);

        int looped = 0;
        for (int key : keys)
            looped += p->getKeyedTake().gridOf (key).cells.at (0).loop.isValid() ? 1 : 0;
        std::printf ("%s: loops on %d of %d notes\n", program.name, looped, (int) keys.size());
        if (program.sustained)
        {
            sustainedNotes += (int) keys.size();
            sustainedLoops += looped;
        }
        else
        {
            EXPECT_EQ (looped, 0) << "a decaying note stays a one-shot";
        }

        TempFolder temp;
        const auto result = p->exportSamples (temp.root, program.name);
        ASSERT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
        const auto font = temp.root.getChildFile (juce::String (program.name) + ".sf2");
        ASSERT_TRUE (font.existsAsFile());

        for (int key : keys)
        {
            SCOPED_TRACE (key);
            const auto cell = p->getKeyedTake().gridOf (key).cells.at (0);
            const auto sample = readWav (temp.root.getChildFile (ventora::exportFileName (program.name, key, 0, 0)));
            ASSERT_GT (sample.getNumSamples(), 0);
            FluidInstrument player (0, font.getFullPathName().toRawUTF8());
            ASSERT_TRUE (player.isLoaded());
            const int held = (int) (3.0 * noteSeconds * rate);
            const auto played = player.renderNote (key, 100, 0, held, (int) (6.0 * rate));
            const float peak = played.getMagnitude (0, played.getNumSamples());
            ASSERT_GT (peak, 0.0f);

            if (! cell.loop.isValid())
            {
                // A one-shot: the sample plays once to its end, whatever the key does.
                const int end = sample.getNumSamples() + 64;
                EXPECT_LT (played.getMagnitude (end, played.getNumSamples() - end), peak * 1.0e-3f) << "nothing after the sample's end";
                continue;
            }

            // Held: the short-term level (3 s windows, as EBU R128's short-term loudness) steady
            // within 1 dB from the loop's start to the key-up, across every pass of the loop; no
            // step at a joint larger than those within the steady sustain.
            const int attackEnd = cell.loop.start, keyUp = held;
            const auto levels = windowLevels (played, attackEnd, keyUp, (int) (3.0 * rate), (int) (0.1 * rate));
            ASSERT_FALSE (levels.empty());
            const auto [quietest, loudest] = std::minmax_element (levels.begin(), levels.end());
            EXPECT_LE (*loudest - *quietest, 2.0) << "short-term loudness within +-1 dB while held";
            const float steadyStep = largestStep (played, attackEnd, cell.loop.end);
            float worstJoint = 0.0f;
            for (int joint = cell.loop.end; joint < keyUp; joint += cell.loop.length())
                worstJoint = std::max (worstJoint, largestStep (played, joint - 8, joint + 8));
            EXPECT_LE (worstJoint, steadyStep * 1.05f) << "a click at a loop joint";

            // After the key-up the loop runs to its end and the recorded release follows: the
            // same as the sample's, with a fitted gain.
            const int intoLoop = (keyUp - cell.loop.start) % cell.loop.length();
            // The player's voice may run a few frames off the sample's clock: the best alignment
            // near the expected one is taken.
            const int expectedStart = keyUp + (cell.loop.length() - intoLoop);
            // Its first half second: after that the player's release envelope, at its longest
            // (100 s), has dimmed it by more than half a dB.
            const int tail = std::min ({ sample.getNumSamples() - cell.loop.end, played.getNumSamples() - expectedStart - 256,
                                         (int) (0.5 * rate) });
            ASSERT_GT (tail, 0);
            const auto fit = [&] (int releaseStart)
            {
                double dot = 0.0, energy = 0.0, heard = 0.0;
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < tail; ++i)
                    {
                        const double x = played.getSample (ch, releaseStart + i), y = sample.getSample (ch, cell.loop.end + i);
                        dot += x * y;
                        energy += y * y;
                        heard += x * x;
                    }
                return std::pair { energy > 0.0 ? dot / energy : 0.0, dot / std::sqrt (std::max (energy * heard, 1.0e-30)) };
            };
            int releaseStart = expectedStart;
            for (int lag = -256; lag <= 256; ++lag)
                if (fit (expectedStart + lag).second > fit (releaseStart).second)
                    releaseStart = expectedStart + lag;
            const double gain = fit (releaseStart).first;
            const float tailPeak = sample.getMagnitude (cell.loop.end, tail);
            // The player's 4-point interpolation reads across the loop's end for its first frames.
            constexpr int interpolationFrames = 4;
            float worst = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = interpolationFrames; i < tail; ++i)
                    worst = std::max (worst, std::abs (played.getSample (ch, releaseStart + i) - (float) gain * sample.getSample (ch, cell.loop.end + i)));
            std::printf ("key %d: release at %+d frames, gain %.3f, worst %.3f of the tail's peak\n", key, releaseStart - expectedStart,
                         gain, worst / ((float) gain * tailPeak));
            EXPECT_LT (worst, 0.1f * (float) gain * tailPeak) << "the release after key-up is the recorded one";
        }
    }
    std::printf ("sustained notes looped: %d of %d\n", sustainedLoops, sustainedNotes);
    EXPECT_GE (sustainedLoops * 10, sustainedNotes * 9) << "nine in ten sustained notes loop";
}
