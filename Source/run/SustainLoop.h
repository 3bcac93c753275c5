#pragma once

#include "export/LoopPoints.h"

#include <juce_audio_basics/juce_audio_basics.h>

// A held note's sustain loop: where a recorded sustained note (organ, strings, flute, pad) can
// repeat so the saved instrument sounds for as long as a key is held. Decaying notes (piano,
// vibraphone, plucks, drums) get none and stay one-shots.
namespace ventora
{
// Frames; end exclusive (the first frame after the loop); start < 0: none.
using SustainLoop = LoopPoints;

namespace loopRules
{
// The level is read as the RMS of both channels over back-to-back windows of whole periods of
// the key, at least this long: a steady tone then reads the same in every window, whatever its
// phase, and a low key's period does not ripple the level.
constexpr double levelWindowSeconds = 0.02;
// Tremolo, vibrato and chorus swing short windows' levels; the level judged is their power
// averaged over this much, a cycle or more of a 4 Hz swing.
constexpr double smoothingSeconds = 0.5;
// The sustain holds over the longest stretch, anywhere between the attack and the note-off,
// whose (averaged) windows all lie within a band twice this wide: within this of its middle.
// A note may still swell or waver near its note-off and hold steady before it.
constexpr double levelToleranceDb = 1.0;
// ...and whose level's fitted trend falls (or swells) no faster than
// this. A piano falls 4-15 dB/s and a vibraphone faster (measured on General MIDI renders); a
// held organ, bow or breath drifts well under this over a few seconds, and a long bell falling
// 3 dB/s is still refused. A swell still rising at the note-off would loop as a
// repeated swell, so it is refused too.
constexpr double maxDriftDbPerSecond = 2.0;
// A "sustain" this far under the note's loudest window is a decay that has slowed down (a
// piano's late tail falls under 2 dB/s), not a held tone: organs, strings, winds and pads hold
// within a few dB of their attack. One under `quietestSustainDb` is silence.
constexpr double maxSustainUnderPeakDb = 12.0;
constexpr double quietestSustainDb = -80.0;
// After the level has settled, an attack's tone still changes for a little while.
constexpr double attackMarginSeconds = 0.05;
// The loop ends this far before the note-off, clear of the release however the instrument
// answers the key going up.
constexpr double releaseMarginSeconds = 0.05;
// The steady stretch a loop is sought in must be at least this long: a note held shorter
// than this (staccato) is kept as played.
constexpr double minSustainSeconds = 0.5;
// The shortest loop worth saving: shorter ones make a slow vibrato or chorus repeat audibly.
constexpr double minLoopSeconds = 0.25;
// The loop holds whole periods of the note as the instrument tunes it. Counted in the key's
// exact period, a loop of a thousand periods would join out of phase on a note just 1 cent
// off, so the sustain's own period is also measured, within this far of the key's, and the
// loop takes whichever of the two joins better (a note in tune but wavering joins best on the
// key's, which a measurement of a vibrato only nears).
constexpr double maxDetuneCents = 50.0;
// The period is measured over this much of the sustain, weighted towards its middle: three
// cycles of a 5 Hz vibrato, so it reads the note's mean period, not a vibrato's swing.
constexpr double periodWindowSeconds = 0.6;
// Lengths searched: whole periods of the note, from the longest that fits the sustain down by
// this much, so a vibrato's or chorus's own cycle (4-8 Hz) can line up at the joint too; the
// start is searched over the first `startSearchSeconds` after the attack. So the loop covers
// the sustain but for its margins and these spans: as long as the note allows.
constexpr double lengthSearchSeconds = 0.5;
constexpr double startSearchSeconds = 0.4;
// The coarse pass steps start and length by about this; the best few are then refined frame
// by frame.
constexpr double coarseStepSeconds = 0.005;
// A whole number of periods rounds to whole frames; the length may move this many frames
// either side of that where the waveform joins better (noise, a wavering pitch).
constexpr int lengthSlackFrames = 2;
// The joint is judged over this much audio before the end against as much before the start
// (both channels), scored 2·Σxy / (Σx² + Σy²): the normalised cross-correlation, lowered
// further by any level mismatch between the two sides.
constexpr double jointWindowSeconds = 0.01;
// Below this the waveforms do not meet (plain noise with no tone in it scores about 0.1): no
// loop. A tone with breath or bow noise 9 dB under it scores about 0.9; sampled organs and
// string sections, whose chorus never quite repeats, 0.5-0.8, where the crossfade below hides
// what the joint leaves.
constexpr double minJointScore = 0.5;
// The crossfade a run writes: 40 ms, long enough to hide a slight mismatch in a chorus or
// breath, short enough to stay inside the steady part; at most a quarter of the loop.
constexpr double crossfadeSeconds = 0.04;
constexpr int maxCrossfadeShareOfLoop = 4;
} // namespace loopRules

// The loop of a note whose sustain holds, or none. `noteOffFrame`: where the key went up in
// `audio` (frames from its start); the loop lies between the end of the attack and there.
// `keyHz`: the played key's frequency; the loop is a whole number of its periods (as near as
// whole frames allow; the periods as the note actually plays them, see maxDetuneCents), the
// joint placed where the waveform either side matches best by correlation over a window.
// Pure, allocates: never the audio thread.
SustainLoop findSustainLoop (const juce::AudioBuffer<float>& audio, double sampleRate, double keyHz, int noteOffFrame);

// Writes a crossfade into `audio` at the loop's end, so that playing start..end-1 over and over
// is seamless in any player, whether it crossfades or not: the last `crossfade` frames before
// `end` blend into the frames before `start`. The fade keeps the power constant for the
// correlation the two sides actually have: the equal-power sine/cosine pair when they are
// unrelated (breath, noise), an equal-gain fade when they are in phase (a tone joined at whole
// periods), which the sine/cosine pair would raise 3 dB. Returns the crossfade length used:
// shortened to the audio before `start` and to the loop; 0 for no loop.
int crossfadeLoop (juce::AudioBuffer<float>& audio, SustainLoop loop, int crossfade);

// The crossfade length a run uses at this rate: loopRules::crossfadeSeconds, at most a quarter
// of the loop.
int loopCrossfadeLength (const SustainLoop&, double sampleRate);
} // namespace ventora
