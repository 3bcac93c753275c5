#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cmath>
#include <set>

// A stand-in for an instrument on the other end of MIDI: it answers each note-on, `latency`
// frames later, with a sine at the key's pitch, amplitude gain × velocity / 254, reached in a
// straight line over `attackSeconds`, held while the key is down and decaying over about
// `releaseSeconds` after the note-off. Keys in `mute` make no sound. Renders without
// allocating, so it can sit on the audio thread.
class SyntheticInstrument
{
public:
    double sampleRate = 48000.0;
    int latency = 300;
    double releaseSeconds = 0.2;
    double attackSeconds = 0.0;
    float gain = 1.0f;
    bool sustainForever = false; // an organ: no decay even after the note-off
    std::set<int> mute;

    // Takes a block's MIDI output; renders the same number of frames of answer into `out`.
    void render (const juce::MidiBuffer& midi, juce::AudioBuffer<float>& out, int numSamples)
    {
        for (const auto meta : midi)
        {
            const auto m = meta.getMessage();
            pending[(size_t) pendingCount++ % pending.size()] = { clock + meta.samplePosition + latency, m.isNoteOn() ? m.getNoteNumber() : -1,
                                                                     m.isNoteOn() ? m.getVelocity() : 0, m.isNoteOff() || m.isAllNotesOff() };
        }
        const float decay = (float) std::exp (-6.9 / (releaseSeconds * sampleRate)); // -60 dB over releaseSeconds
        for (int t = 0; t < numSamples; ++t, ++clock)
        {
            for (int i = 0; i < pendingCount && i < (int) pending.size(); ++i)
            {
                auto& e = pending[(size_t) i];
                if (e.at != clock)
                    continue;
                if (e.key >= 0 && mute.count (e.key) == 0)
                {
                    phase = 0.0;
                    step = juce::MathConstants<double>::twoPi * 440.0 * std::pow (2.0, (e.key - 69) / 12.0) / sampleRate;
                    target = gain * (float) e.velocity / 254.0f;
                    level = attackSeconds > 0.0 ? 0.0f : target;
                    held = true;
                }
                else if (e.off)
                {
                    held = false;
                }
            }
            if (! held && ! sustainForever)
                level *= decay;
            else if (held && level < target)
                level = std::min (target, level + target / (float) (attackSeconds * sampleRate));
            const float x = level * (float) std::sin (phase);
            phase += step;
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
                out.setSample (ch, t, x);
        }
    }

private:
    struct Event { juce::int64 at; int key, velocity; bool off; };
    std::array<Event, 4096> pending {};
    int pendingCount = 0;
    juce::int64 clock = 0;
    double phase = 0.0, step = 0.0;
    float level = 0.0f, target = 0.0f;
    bool held = false;
};

// Plays a processor's run to its end, its notes answered by `instrument` a block later. Each
// block waits for the run's worker, so every note starts when the schedule says and not when a
// recording slot came free: two runs capture the same samples.
template <typename Processor>
void playRunAnswered (Processor& p, SyntheticInstrument instrument = {})
{
    instrument.sampleRate = p.getCurrentSampleRate();
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi, answer;
    for (int i = 0; i < 200000 && p.isNoteRunActive(); ++i)
    {
        instrument.render (answer, block, 256);
        p.processBlock (block, midi);
        answer.swapWith (midi);
        p.waitForPendingCaptures();
    }
}
