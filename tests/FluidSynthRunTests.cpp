// A note run against a real instrument: Debian's FluidSynth (its library, General MIDI piano from
// fluid-soundfont-gm, reverb and chorus off) answers the processor's MIDI a block later, offline.
// Every saved WAV must match FluidSynth's own render of that note, aligned by onset, over the whole
// file. FluidSynth starts a voice that has played before differently, in its first 128 frames (by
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
    FluidInstrument()
    {
        settings = new_fluid_settings();
        fluid_settings_setnum (settings, "synth.sample-rate", rate);
        fluid_settings_setint (settings, "synth.reverb.active", 0);
        fluid_settings_setint (settings, "synth.chorus.active", 0);
        fluid_settings_setnum (settings, "synth.gain", 1.0); // its default 0.2 leaves soft notes under the onset level
        synth = new_fluid_synth (settings);
        loaded = fluid_synth_sfload (synth, soundFont, 1) != FLUID_FAILED;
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
        renderNote (60, 100, 0, 64 * 375, 64 * 3000);
    }

private:
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    bool loaded = false;
};

int onsetOf (const juce::AudioBuffer<float>& audio)
{
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            if (std::abs (audio.getSample (ch, i)) >= 0.02f)
                return i;
    return -1;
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

TEST (FluidSynthRun, EverySavedNoteMatchesTheInstrumentsOwnRender)
{
    FluidInstrument instrument;
    ASSERT_TRUE (instrument.isLoaded()) << soundFont;

    auto p = makePrepared (rate, 2);
    ventora::RunSettings s;
    s.lowKey = 48;
    s.highKey = 72;
    s.step = 12;
    s.velocities = { 60, 120 };
    s.roundRobins = 2;
    s.noteSeconds = 0.5;
    s.tailSeconds = 1.5;
    s.gapSeconds = 2.0; // at 0.2 s, the last note's release, under the silence level, still sounds at -73 dB
    ASSERT_EQ (p->startNoteRun (s), "");

    // The instrument hears each block's MIDI at its own frame, one block later.
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi, pending;
    std::vector<juce::int64> noteOnFrames; // in the instrument's time
    for (int i = 0; i < 100000 && p->isNoteRunActive(); ++i)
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
        p->processBlock (block, midi);
        pending.swapWith (midi);
    }
    ASSERT_FALSE (p->isNoteRunActive());
    p->waitForPendingCaptures();
    for (const auto& [note, state] : p->getNoteRunStates())
        EXPECT_EQ (state, ventora::NoteRunEngine::NoteState::captured) << note.key;

    TempFolder temp;
    const auto result = p->exportSamples (temp.root, "piano");
    ASSERT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
    ASSERT_EQ (result.cellsWritten, 12);

    // Each file against the note rendered in a synth of its own, aligned by onset: the largest
    // difference over the file, relative to its peak.
    float worst = 0.0f;
    const auto grid = [&] (int key) { return p->getKeyedTake().gridOf (key); };
    for (int key : { 48, 60, 72 })
        for (int layer = 0; layer < 2; ++layer)
            for (int rr = 0; rr < 2; ++rr)
            {
                const auto name = ventora::exportFileName ("piano", key, layer, rr);
                SCOPED_TRACE (name.toStdString());
                const auto saved = readWav (temp.root.getChildFile (name));
                ASSERT_GT (saved.getNumSamples(), 0);
                const auto cell = grid (key).cells[(size_t) (layer + rr * 2)];
                EXPECT_EQ (cell.note.velocity, s.velocities[(size_t) layer]);

                FluidInstrument alone;
                if (cell.noteIndex > 0)
                    alone.playAndLetGo();
                const int lead = (int) (noteOnFrames[(size_t) cell.noteIndex] % 64);
                const auto reference = alone.renderNote (key, cell.note.velocity, lead, (int) (0.5 * rate), (int) (3.0 * rate));
                // The saved file starts 5 ms before its onset, which may be before the note-on:
                // the reference is silent there.
                const int shift = onsetOf (reference) - onsetOf (saved);
                ASSERT_GE (onsetOf (saved), 0);
                float peak = 0.0f, diff = 0.0f;
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < saved.getNumSamples() && i + shift < reference.getNumSamples(); ++i)
                    {
                        const float expected = i + shift >= 0 ? reference.getSample (ch, i + shift) : 0.0f;
                        peak = std::max (peak, std::abs (saved.getSample (ch, i)));
                        diff = std::max (diff, std::abs (saved.getSample (ch, i) - expected));
                    }
                worst = std::max (worst, diff / peak);
            }
    std::printf ("worst difference: %.3g of the peak (%.1f dB)\n", worst, 20.0 * std::log10 (std::max (worst, 1.0e-12f)));
    EXPECT_LT (worst, 1.0e-5f); // 24-bit files: one step is -117 dB of the softest note's peak

    // The presets hold every file, each key at its own pitch.
    const auto sfz = temp.root.getChildFile ("piano.sfz").loadFileAsString();
    for (const char* zone : { "lokey=0\nhikey=54\npitch_keycenter=48", "lokey=55\nhikey=66\npitch_keycenter=60",
                              "lokey=67\nhikey=127\npitch_keycenter=72" })
        EXPECT_TRUE (sfz.contains (zone)) << zone;
    int regions = 0;
    for (const auto& line : juce::StringArray::fromLines (sfz))
        regions += line.contains (" sample=piano_k") ? 1 : 0;
    EXPECT_EQ (regions, 12);
}
