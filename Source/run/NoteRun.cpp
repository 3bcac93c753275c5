/*
 * Plans a note run, plays it and trims its recordings. The free functions check, schedule, save
 * and format RunSettings and derive thresholds from the room's noise. NoteRunEngine is driven by
 * process on the audio thread as a per-frame state machine: it measures the room, then for each
 * scheduled note it waits out the gap, puts note-on and note-off into the block's MIDI, and
 * records into a slot from its worker. Finished slots go to the worker, whose finishCapture trims,
 * fades and loops the sample and hands it to the sink. start and cancel only set atomic flags that
 * the next process call acts on.
 */
#include "run/NoteRun.h"
#include "engine/DetectorLevels.h"
#include "run/SustainLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ventora
{
// Evenly spaced steps ending at 127: for 4 the steps round to 32, 64, 95, 127. A count of zero or
// less gives an empty list.
std::vector<int> spreadVelocities (int count)
{
    std::vector<int> velocities;
    for (int k = 1; k <= count; ++k)
        velocities.push_back (juce::jlimit (1, 127, (int) std::lround (127.0 * k / count)));
    return velocities;
}

juce::String runSettingsProblem (const RunSettings& s)
{
    // Reports the first problem in this order as a message for the user, or an empty string when a
    // run can start; runSchedule and readRunSettings both depend on it.
    if (s.lowKey < 0 || s.highKey > 127 || s.lowKey > s.highKey)
        return "The keys must run upwards within 0..127";
    if (s.step < 1 || s.step > 127)
        return "The step must be 1..127 semitones";
    if (s.velocities.empty() || (int) s.velocities.size() > maxRunVelocities)
        return "Give 1 to " + juce::String (maxRunVelocities) + " velocities";
    for (size_t i = 0; i < s.velocities.size(); ++i)
        if (s.velocities[i] < 1 || s.velocities[i] > 127 || (i > 0 && s.velocities[i] <= s.velocities[i - 1]))
            return "Velocities must rise within 1..127";
    if (s.roundRobins < 1 || s.roundRobins > maxRunRoundRobins)
        return "Round robins must be 1.." + juce::String (maxRunRoundRobins);
    // The tests are written with ! so that a NaN time fails them; the gap is also capped at 60 s.
    if (! (s.noteSeconds > 0.0) || ! (s.tailSeconds >= 0.0) || ! (s.gapSeconds >= 0.0) || s.gapSeconds > 60.0)
        return "Note length must be above 0 s, tail and gap 0 s or more";
    // One capture holds the note and its tail, so together they must fit in the slot capacity that
    // prepare sizes from maxRunCaptureSeconds.
    if (s.noteSeconds + s.tailSeconds > maxRunCaptureSeconds)
        return "Note length and tail together must stay within " + juce::String ((int) maxRunCaptureSeconds) + " s";
    if (s.midiChannel < 1 || s.midiChannel > 16)
        return "The MIDI channel must be 1..16";
    return {};
}

std::vector<RunNote> runSchedule (const RunSettings& s)
{
    std::vector<RunNote> notes;
    if (runSettingsProblem (s).isNotEmpty())
        return notes;
    std::vector<int> keys;
    // The high key is played even when the step passes it: keys 36..48 by 5 give 36, 41, 46 and
    // 48. Valid settings guarantee at least one key.
    for (int key = s.lowKey; key <= s.highKey; key += s.step)
        keys.push_back (key);
    if (keys.back() != s.highKey)
        keys.push_back (s.highKey);
    // Notes go key by key, each key's layers from softest up, and each layer's round robins in
    // turn.
    for (int key : keys)
        for (int layer = 0; layer < (int) s.velocities.size(); ++layer)
            for (int rr = 0; rr < s.roundRobins; ++rr)
                notes.push_back ({ key, s.velocities[(size_t) layer], layer, rr });
    return notes;
}

double longestSecondsPerNote (const RunSettings& s)
{
    // The note, tail and gap times, used as the estimate before any note has finished; waiting for
    // the room to settle can make a note take longer.
    return s.noteSeconds + s.tailSeconds + s.gapSeconds;
}

bool operator== (const RunSettings& a, const RunSettings& b)
{
    // Times compare exactly, with no tolerance; midiChannel also counts, even though
    // readRunSettings keeps it from the caller.
    return a.lowKey == b.lowKey && a.highKey == b.highKey && a.step == b.step && a.velocities == b.velocities
           && a.roundRobins == b.roundRobins && juce::exactlyEqual (a.noteSeconds, b.noteSeconds)
           && juce::exactlyEqual (a.tailSeconds, b.tailSeconds) && juce::exactlyEqual (a.gapSeconds, b.gapSeconds)
           && a.midiChannel == b.midiChannel && a.loops == b.loops;
}

// Reads digits separated by spaces, commas or semicolons: "32, 64;127" gives 32, 64, 127. Any
// other token, including a sign or a decimal point, empties the whole result, which
// runSettingsProblem then rejects.
std::vector<int> parseVelocities (const juce::String& text)
{
    std::vector<int> velocities;
    for (const auto& item : juce::StringArray::fromTokens (text, " ,;", {}))
    {
        if (item.isEmpty())
            continue;
        if (! item.containsOnly ("0123456789"))
            return {};
        velocities.push_back (item.getIntValue());
    }
    return velocities;
}

juce::String formatVelocities (const std::vector<int>& velocities)
{
    juce::StringArray items;
    for (int v : velocities)
        items.add (juce::String (v));
    // Space-separated, the form readRunSettings accepts back.
    return items.joinIntoString (" ");
}

juce::String noteName (int key)
{
    static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    if (key < 0 || key > 127)
        return "-";
    // The octave is key / 12 - 1, so 60 is C4 and 0 is C-1.
    return juce::String (names[key % 12]) + juce::String (key / 12 - 1);
}

juce::String formatSeconds (double seconds)
{
    // Six decimals, with trailing zeros and a bare point removed: 0.5 gives "0.5" and 2.0 gives
    // "2".
    auto text = juce::String (seconds, 6);
    // The guard keeps a value that has no point, such as "10", from losing its zero.
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text;
}

namespace
{
// The attributes readRunSettings requires, in the order writeRunSettings indexes them; loops is
// optional and handled apart.
const char* const runAttributes[] = { "lowKey", "highKey", "step", "velocities", "roundRobins", "noteSeconds", "tailSeconds", "gapSeconds" };
}

void writeRunSettings (const RunSettings& s, juce::XmlElement& e)
{
    // midiChannel is not written; it stays with whoever holds the settings.
    e.setAttribute (runAttributes[0], s.lowKey);
    e.setAttribute (runAttributes[1], s.highKey);
    e.setAttribute (runAttributes[2], s.step);
    e.setAttribute (runAttributes[3], formatVelocities (s.velocities));
    e.setAttribute (runAttributes[4], s.roundRobins);
    e.setAttribute (runAttributes[5], formatSeconds (s.noteSeconds));
    e.setAttribute (runAttributes[6], formatSeconds (s.tailSeconds));
    e.setAttribute (runAttributes[7], formatSeconds (s.gapSeconds));
    e.setAttribute ("loops", s.loops ? "auto" : "off");
}

bool readRunSettings (const juce::XmlElement& e, RunSettings& s)
{
    // Plain decimal numbers only: the framework would read "C2" as 0.
    for (const auto* name : runAttributes)
    {
        const auto value = e.getStringAttribute (name);
        // Velocities may contain spaces and times may contain a point; any other character, or a
        // missing attribute, rejects the whole element.
        if (value.isEmpty() || ! value.containsOnly (name == runAttributes[3] ? "0123456789 " : "0123456789."))
            return false;
    }
    RunSettings read;
    read.lowKey = e.getIntAttribute (runAttributes[0]);
    read.highKey = e.getIntAttribute (runAttributes[1]);
    read.step = e.getIntAttribute (runAttributes[2]);
    read.velocities = parseVelocities (e.getStringAttribute (runAttributes[3]));
    read.roundRobins = e.getIntAttribute (runAttributes[4]);
    read.noteSeconds = e.getDoubleAttribute (runAttributes[5]);
    read.tailSeconds = e.getDoubleAttribute (runAttributes[6]);
    read.gapSeconds = e.getDoubleAttribute (runAttributes[7]);
    // The channel is not in the element, so it is carried over from s.
    read.midiChannel = s.midiChannel;
    // Settings kept before loops existed have none: theirs are found.
    const auto loops = e.getStringAttribute ("loops", "auto");
    if (loops != "auto" && loops != "off")
        return false;
    read.loops = loops == "auto";
    // s changes only when everything read forms valid settings, so a bad element leaves the
    // caller's settings untouched.
    if (runSettingsProblem (read).isNotEmpty())
        return false;
    s = read;
    return true;
}

//==============================================================================
RunLevels runLevelsFor (const RoomFloor& room) noexcept
{
    RunLevels levels;
    // The floor is the room's peak, raised to quietestFloor for a very quiet room; the onset and
    // near-floor thresholds scale with it, so a louder room needs louder notes before an onset is
    // heard.
    levels.floor = std::max (room.peak, roomRules::quietestFloor);
    levels.onset = levels.floor * roomRules::onsetMargin;
    levels.nearFloor = levels.floor * roomRules::nearFloorMargin;
    return levels;
}

juce::String formatLevel (float level)
{
    // Zero, negative and NaN levels all read minus infinity.
    if (! (level > 0.0f))
        return juce::String::fromUTF8 ("\u2212inf dBFS");
    // Whole decibels with a true minus sign: 0.5 gives −6 dBFS.
    const auto db = (int) std::lround (20.0 * std::log10 ((double) level));
    return (db < 0 ? juce::String::fromUTF8 ("\u2212") : juce::String()) + juce::String (std::abs (db)) + " dBFS";
}

juce::String formatRoom (const RoomFloor& room)
{
    // Below quietestFloor only a bound is shown, matching runLevelsFor, which never uses a lower
    // floor.
    if (room.peak < roomRules::quietestFloor)
        return "Room: under " + formatLevel (roomRules::quietestFloor);
    return "Room: " + formatLevel (room.peak);
}

bool isRoomTooLoud (const RoomFloor& room) noexcept
{
    // Only a measured room can be too loud; because of the !, a NaN peak counts as too loud.
    return room.measured && ! (room.peak <= roomRules::loudestFloor);
}

juce::String roomProblem (const RoomFloor& room)
{
    if (! isRoomTooLoud (room))
        return {};
    return "The room is too loud to hear soft notes: its noise peaks at " + formatLevel (room.peak) + ", above "
           + formatLevel (roomRules::loudestFloor) + ". Nothing was played.";
}

namespace
{
float levelAt (const juce::AudioBuffer<float>& audio, int frame) noexcept
{
    // The loudest absolute sample across all channels at one frame.
    float level = 0.0f;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        level = std::max (level, std::abs (audio.getSample (ch, frame)));
    return level;
}
} // namespace

NoteBounds noteBounds (const juce::AudioBuffer<float>& recording, int written, int onset, int lastLoud, bool endedQuiet,
                       const RunLevels& levels, int preRoll, int riseQuiet, int fadeLength) noexcept
{
    // The walk back from the onset ends once riseQuiet frames in a row sit at or below near-floor
    // level, and any louder frame resets that count, so the start takes in a soft rise below the
    // onset threshold. With onset 1000, frames 990..999 above near-floor and 985..989 quiet with
    // riseQuiet 5, risen is 990.
    written = std::min (written, recording.getNumSamples());
    onset = juce::jlimit (0, std::max (0, written - 1), onset);
    int risen = onset, quiet = 0;
    for (int i = onset - 1; i >= 0 && quiet < riseQuiet; --i)
    {
        if (levelAt (recording, i) > levels.nearFloor)
        {
            risen = i;
            quiet = 0;
        }
        else
        {
            ++quiet;
        }
    }
    NoteBounds b;
    b.start = std::max (0, risen - preRoll);
    // A note that ended quiet keeps fadeLength frames after its last loud one, never past what was
    // written; otherwise it keeps everything written.
    b.end = endedQuiet ? std::min (written, lastLoud + 1 + fadeLength) : written;
    // The end stays at least one frame past the onset, and the fade is never longer than the
    // sample.
    b.end = std::max (b.end, std::min (written, onset + 1));
    b.fade = std::min (fadeLength, b.end - b.start);
    return b;
}

//==============================================================================
NoteRunEngine::NoteRunEngine (CaptureSink captureSink, RoomSink roomHeard)
    : sink (std::move (captureSink)),
      roomSink (std::move (roomHeard)),
      worker ([this] (CaptureSlot& finished) { finishCapture (finished); }, [this] { roomMeasured(); },
              [this] { return running.load(); })
{
}

// The worker: the room was heard and the run plays.
void NoteRunEngine::roomMeasured()
{
    // The room values were stored on the audio thread in finishRoom before its mark was queued.
    if (roomSink)
        roomSink (settings, { roomPeak.load(), roomRms.load(), true }, runNumber.load());
}

namespace
{
// A sustained note's loop, crossfaded into its audio; none for one that decays. The loop lies
// before the note-off was sent, so the release the instrument played after it stays whole.
LoopPoints loopSustain (juce::AudioBuffer<float>& audio, int key, int noteOffFrame, double rate)
{
    // The search only looks before the note-off frame; the loop is crossfaded into the audio in
    // place only when one was found.
    const auto loop = findSustainLoop (audio, rate, juce::MidiMessage::getMidiNoteInHertz (key), noteOffFrame);
    if (loop.isValid())
        crossfadeLoop (audio, loop, loopCrossfadeLength (loop, rate));
    return loop;
}
} // namespace

// The worker: a note's sample trimmed out of its recording and faded.
void NoteRunEngine::finishCapture (CaptureSlot& finished)
{
    const auto& marks = finished.note;
    // The bounds come from the marks that recordFrame and finishNote left in the slot, and from
    // this run's room levels.
    const auto b = noteBounds (finished.audio, finished.dirtyLength, marks.onset, marks.lastLoud, marks.endedQuiet, levels,
                               preRoll, riseQuiet, fadeLength);
    RunCapture capture;
    capture.noteIndex = finished.tag;
    // The tag is the note's schedule index; it stays valid because start waits for the worker
    // before it replaces the schedule.
    capture.note = schedule[(size_t) finished.tag];
    capture.sampleRate = finished.sampleRate;
    capture.clipped = marks.clipped;
    capture.run = runNumber.load();
    const int length = b.end - b.start;
    capture.audio.setSize (finished.audio.getNumChannels(), length);
    for (int ch = 0; ch < finished.audio.getNumChannels(); ++ch)
    {
        capture.audio.copyFrom (ch, 0, finished.audio, ch, b.start, length);
        auto* data = capture.audio.getWritePointer (ch);
        // Only the last b.fade frames are faded; the pre-roll at the start is left unfaded.
        for (int i = length - b.fade; i < length; ++i)
            data[i] *= detector::fadeGain (i, length, b.fade);
    }
    if (settings.loops)
        capture.loop = loopSustain (capture.audio, capture.note.key, noteLength - b.start, capture.sampleRate);
    // The peak is measured after the fade and the loop crossfade.
    capture.peak = capture.audio.getMagnitude (0, length);
    sink (std::move (capture));
}

void NoteRunEngine::prepare (double rate, int numChannels)
{
    // A rate of 0 or less is taken as 44100 Hz; every frame count below is derived from the rate,
    // and capacity holds maxRunCaptureSeconds plus one frame.
    sampleRate = rate > 0.0 ? rate : 44100.0;
    channels = std::max (1, numChannels);
    capacity = (int) std::ceil (maxRunCaptureSeconds * sampleRate) + 1;
    preRoll = (int) std::lround (detector::preRollSeconds * sampleRate);
    silenceHold = (int) std::lround (detector::silenceHoldSeconds * sampleRate);
    riseQuiet = std::max (1, (int) std::lround (roomRules::riseQuietSeconds * sampleRate));
    fadeLength = std::max (2, (int) std::lround (roomRules::tailFadeSeconds * sampleRate));
    roomLength = std::max (1, (int) std::lround (roomRules::measureSeconds * sampleRate));
    // Two slots: one records the next note while the worker hands over the last.
    slot = nullptr;
    worker.prepare (channels, capacity, 2);
    // The device restarted under a run: the next block lets its note go and stops it.
    phase = running.load() ? Phase::gap : Phase::idle;
    // A run that had already begun is cancelled, so the next block stops it; one that is only
    // requested still goes through beginRun with the new rate.
    if (running.load() && ! startRequested.load())
        cancelRequested = true;
}

bool NoteRunEngine::start (const RunSettings& newSettings)
{
    // Refused while a run plays or waits to begin, or when the settings are invalid.
    if (running.load() || startRequested.load() || runSettingsProblem (newSettings).isNotEmpty())
        return false;
    waitForPendingCaptures(); // the worker reads the schedule of the last run until then
    settings = newSettings;
    schedule = runSchedule (settings);
    // One state and one clipped flag per scheduled note, all reset here; getNoteStates and
    // getClippedNotes index them by schedule position.
    states.reset (new std::atomic<NoteState>[schedule.size()]);
    clippedNotes.reset (new std::atomic<bool>[schedule.size()]);
    for (size_t i = 0; i < schedule.size(); ++i)
    {
        states[i] = NoteState::waiting;
        clippedNotes[i] = false;
    }
    currentIndex = 0;
    doneCount = 0;
    silentCount = 0;
    clippedCount = 0;
    // Each run gets a new number, which its captures and the room report carry.
    runNumber.fetch_add (1);
    roomCheck = RoomCheck::measuring;
    roomPeak = 0.0f;
    roomRms = 0.0f;
    elapsedSeconds = 0.0;
    cancelRequested = false;
    running = true;
    // Set last, after the schedule and arrays are filled, so process sees them complete once it
    // takes the flag.
    startRequested = true;
    worker.wake();
    return true;
}

void NoteRunEngine::cancel() noexcept
{
    // Only sets a flag: the audio thread sends the note-off and all-notes-off on its next block.
    if (running.load())
        cancelRequested = true;
}

void NoteRunEngine::waitForPendingCaptures()
{
    worker.waitUntilIdle();
}

void NoteRunEngine::setState (int i, NoteState state) noexcept
{
    states[(size_t) i].store (state);
}

void NoteRunEngine::beginRun() noexcept
{
    // Runs on the audio thread at the first block after start and turns the run's times into
    // frames: at 48 kHz, a 2 s note with a 1 s tail gives noteLength 96000 and tailLimit 144000.
    noteLength = std::max (1, (int) std::lround (settings.noteSeconds * sampleRate));
    tailLimit = noteLength + (int) std::lround (settings.tailSeconds * sampleRate);
    gapLength = (int) std::lround (settings.gapSeconds * sampleRate);
    settleLimit = std::max (1, (int) std::lround (settings.tailSeconds * sampleRate));
    settledFrames = settleWaited = 0;
    index = 0;
    gapLeft = 0;
    runFrames = 0;
    roomLeft = roomLength;
    roomSquares = 0.0;
    roomSamples = 0;
    roomLoudest = 0.0f;
    phase = Phase::room;
}

// The input's level at frame t over the channels a capture records, as recordFrame hears them.
float NoteRunEngine::frameLevel (const juce::AudioBuffer<float>& input, int numInputChannels, int t) const noexcept
{
    float level = 0.0f;
    for (int ch = 0; ch < std::min (channels, numInputChannels); ++ch)
    {
        const float x = std::abs (input.getSample (ch, t));
        // Infinite and NaN samples count as silence, so a broken input cannot hold the level up.
        level = std::max (level, x < std::numeric_limits<float>::infinity() ? x : 0.0f);
    }
    return level;
}

void NoteRunEngine::measureRoom (const juce::AudioBuffer<float>& input, int numInputChannels, int t) noexcept
{
    // The measuring stops once roomLength frames have been heard.
    if (roomLeft <= 0)
        return;
    roomLoudest = std::max (roomLoudest, frameLevel (input, numInputChannels, t));
    for (int ch = 0; ch < std::min (channels, numInputChannels); ++ch)
    {
        const double x = input.getSample (ch, t);
        // The RMS sums every finite sample squared across the recorded channels, while the peak is
        // taken per frame.
        roomSquares += std::isfinite (x) ? x * x : 0.0;
        ++roomSamples;
    }
    --roomLeft;
}

// The room is heard: the run plays, or stops before its first note when the room is too loud.
// The worker learns of it in order with the captures, through a mark in its queue.
void NoteRunEngine::finishRoom (juce::MidiBuffer& midi, int offset) noexcept
{
    // The peak and RMS are stored before the loudness check, so getProgress shows the room
    // whichever way the check goes.
    roomPeak = roomLoudest;
    roomRms = roomSamples > 0 ? (float) std::sqrt (roomSquares / (double) roomSamples) : 0.0f;
    const RoomFloor room { roomLoudest, roomRms.load(), true };
    levels = runLevelsFor (room);
    // A room that is too loud stops the run before its first note, with every note cancelled and
    // no mark queued.
    if (isRoomTooLoud (room))
    {
        roomCheck = RoomCheck::tooLoud;
        stopRun (midi, offset);
        return;
    }
    worker.submitMark();
    roomCheck = RoomCheck::passed;
    phase = Phase::gap;
}

void NoteRunEngine::startNote (juce::MidiBuffer& midi, int offset) noexcept
{
    slot = worker.acquire (false);
    if (slot == nullptr)
        return; // the worker still holds both slots: try again next frame
    const auto& note = schedule[(size_t) index];
    midi.addEvent (juce::MidiMessage::noteOn (settings.midiChannel, note.key, (juce::uint8) note.velocity), offset);
    noteHeld = true;
    settledFrames = settleWaited = 0;
    // Every per-note counter restarts at note-on, so written and sinceNoteOn count frames from it.
    sinceNoteOn = written = quietRun = lastLoud = 0;
    // -1 means nothing at or above the onset level has been heard yet.
    onset = -1;
    peak = 0.0f;
    noteClipped = false;
    currentIndex = index;
    setState (index, NoteState::playing);
    phase = Phase::sounding;
}

// After the gap, the next note waits until the room is back near its floor (the last note's
// residue would open the next sample), but no longer than a tail: an instrument that never falls
// silent still gets played.
void NoteRunEngine::waitInGap (const juce::AudioBuffer<float>& input, int numInputChannels, juce::MidiBuffer& midi, int t) noexcept
{
    // The settled count runs during the gap too, so if the room is already quiet when the gap
    // ends, the note starts at once.
    settledFrames = frameLevel (input, numInputChannels, t) <= levels.nearFloor ? settledFrames + 1 : 0;
    if (gapLeft > 0)
    {
        --gapLeft;
        return;
    }
    // After the gap, the note starts once riseQuiet frames in a row sat at near-floor level, or
    // once settleLimit frames have been waited; the short-circuit counts only frames that have not
    // yet settled.
    if (settledFrames >= riseQuiet || ++settleWaited >= settleLimit)
        startNote (midi, t);
}

void NoteRunEngine::sendNoteOff (juce::MidiBuffer& midi, int offset) noexcept
{
    // Guarded so that the note-length check and stopRun never send a second note-off.
    if (! noteHeld)
        return;
    midi.addEvent (juce::MidiMessage::noteOff (settings.midiChannel, schedule[(size_t) index].key), offset);
    noteHeld = false;
}

void NoteRunEngine::recordFrame (const juce::AudioBuffer<float>& input, int numInputChannels, int t) noexcept
{
    float level = 0.0f;
    const int recorded = slot->audio.getNumChannels();
    // Once written reaches capacity, nothing more is stored and level stays 0, but the counters
    // still advance so noteHasEnded can end the note.
    if (written < capacity)
    {
        for (int ch = 0; ch < recorded; ++ch)
        {
            // One input is heard on both sides, as in live capture.
            const float x = numInputChannels > 0 ? input.getSample (std::min (ch, numInputChannels - 1), t) : 0.0f;
            const float clean = std::abs (x) < std::numeric_limits<float>::infinity() ? x : 0.0f;
            slot->audio.setSample (ch, written, clean);
            level = std::max (level, std::abs (clean));
            // Clipping is judged on the raw sample, before non-finite values are silenced.
            noteClipped = noteClipped || std::abs (x) >= 1.0f;
        }
        slot->raiseChunkLevel (written, level);
    }

    // The onset is the first frame at or above the onset level. After it, a frame above the end
    // level for the peak so far counts as loud; any other frame lengthens quietRun.
    if (onset < 0 && level >= levels.onset)
        onset = written;
    if (onset >= 0)
    {
        peak = std::max (peak, level);
        if (level > levels.endLevel (peak))
        {
            lastLoud = written;
            quietRun = 0;
        }
        else
        {
            ++quietRun;
        }
    }
    ++written;
    ++sinceNoteOn;
}

bool NoteRunEngine::noteHasEnded() noexcept
{
    // A note that is never heard ends tailLimit frames after note-on.
    if (onset < 0)
        return sinceNoteOn >= tailLimit; // nothing was heard: a silent note
    // A heard note ends after silenceHold quiet frames once its note-off has gone out, or
    // tailLimit frames past its onset, or when the slot is full.
    return (! noteHeld && quietRun >= silenceHold) || written - onset >= tailLimit || written >= capacity;
}

void NoteRunEngine::finishNote (juce::MidiBuffer& midi, int offset) noexcept
{
    sendNoteOff (midi, offset);
    // Only the frames written for this note are handed on, capped at the slot's capacity.
    slot->dirtyLength = std::min (written, capacity);
    if (onset >= 0)
    {
        // A note cut at its tail limit after its level had already ended keeps its end too.
        slot->note = { onset, lastLoud, quietRun >= fadeLength, noteClipped };
        slot->sampleRate = sampleRate;
        slot->tag = index;
        slot->accepted = true;
        setState (index, NoteState::captured);
        if (noteClipped)
        {
            clippedNotes[(size_t) index] = true;
            clippedCount.fetch_add (1);
        }
    }
    else
    {
        // A note with no onset is submitted unaccepted and counted as silent.
        slot->accepted = false;
        setState (index, NoteState::silent);
        silentCount.fetch_add (1);
    }
    worker.submit (slot);
    slot = nullptr;
    doneCount.fetch_add (1);

    // After the last note the run ends here without stopRun, so no all-notes-off is sent.
    if (++index >= (int) schedule.size())
    {
        phase = Phase::idle;
        running = false;
        return;
    }
    currentIndex = index;
    // The silence that ended the capture is already part of the gap before the next note.
    gapLeft = std::max (0, gapLength - (onset >= 0 ? quietRun : 0));
    phase = Phase::gap;
}

void NoteRunEngine::stopRun (juce::MidiBuffer& midi, int offset) noexcept
{
    // Ends the run at once: a note-off for a held note, all-notes-off on the run's channel, the
    // current slot handed back unaccepted, and the current note and every later one cancelled.
    sendNoteOff (midi, offset);
    midi.addEvent (juce::MidiMessage::allNotesOff (settings.midiChannel), offset);
    if (slot != nullptr)
    {
        slot->dirtyLength = std::min (written, capacity);
        slot->accepted = false; // cut short: not a note as played
        worker.submit (slot);
        slot = nullptr;
    }
    for (size_t i = (size_t) index; i < schedule.size(); ++i)
        setState ((int) i, NoteState::cancelled);
    phase = Phase::idle;
    running = false;
}

void NoteRunEngine::process (const juce::AudioBuffer<float>& input, int numInputChannels, int numSamples, juce::MidiBuffer& midi) noexcept
{
    // Called once per audio block. A pending start begins first; a pending cancel then stops the
    // run at frame 0.
    if (startRequested.exchange (false))
        beginRun();
    if (phase == Phase::idle)
        return;
    if (cancelRequested.exchange (false))
    {
        stopRun (midi, 0);
        return;
    }

    // Frames are stepped one at a time so each MIDI event lands on the frame where its phase
    // changed.
    for (int t = 0; t < numSamples && phase != Phase::idle; ++t)
    {
        if (phase == Phase::room)
        {
            measureRoom (input, numInputChannels, t);
            if (roomLeft <= 0)
                finishRoom (midi, t);
            continue;
        }
        if (phase == Phase::gap)
        {
            waitInGap (input, numInputChannels, midi, t);
            // A note that starts in this frame is recorded from this same frame; while the gap
            // still waits, the frame is not recorded.
            if (phase == Phase::gap)
                continue;
        }
        // The note-off goes out once noteLength frames have passed since note-on.
        if (noteHeld && sinceNoteOn >= noteLength)
            sendNoteOff (midi, t);
        recordFrame (input, numInputChannels, t);
        if (noteHasEnded())
            finishNote (midi, t);
    }
    // The whole block is counted even when the run ended partway through it.
    runFrames += numSamples;
    elapsedSeconds = (double) runFrames / sampleRate;
}

NoteRunEngine::Progress NoteRunEngine::getProgress() const
{
    Progress p;
    p.running = running.load();
    p.total = (int) schedule.size();
    p.done = doneCount.load();
    p.silent = silentCount.load();
    p.clipped = clippedCount.load();
    p.roomCheck = roomCheck.load();
    if (p.roomCheck == RoomCheck::passed || p.roomCheck == RoomCheck::tooLoud)
        p.room = { roomPeak.load(), roomRms.load(), true };
    const int current = currentIndex.load();
    // currentIndex may point past the schedule after the last note, and then no current note is
    // reported.
    if (current >= 0 && current < p.total)
        p.current = schedule[(size_t) current];
    // With 3 of 10 notes done after 30 s, the pace is 10 s a note, which leaves 70 s.
    const int left = p.total - p.done;
    // Before the first note ends, the longest each could take; after, the pace so far.
    p.secondsLeft = p.done > 0 ? elapsedSeconds.load() / p.done * left : longestSecondsPerNote (settings) * left;
    // While the room is still being measured, its whole measuring time is added.
    if (p.roomCheck == RoomCheck::measuring)
        p.secondsLeft += roomRules::measureSeconds;
    return p;
}

std::vector<std::pair<RunNote, NoteRunEngine::NoteState>> NoteRunEngine::getNoteStates() const
{
    std::vector<std::pair<RunNote, NoteState>> notes;
    // Each state is read on its own, so the list may mix moments of a run in progress.
    for (size_t i = 0; i < schedule.size(); ++i)
        notes.emplace_back (schedule[i], states[i].load());
    return notes;
}
} // namespace ventora

namespace ventora
{
// Notes whose recording reached full scale, in schedule order; the flags are cleared only by the
// next start.
std::vector<RunNote> NoteRunEngine::getClippedNotes() const
{
    std::vector<RunNote> notes;
    for (size_t i = 0; i < schedule.size(); ++i)
        if (clippedNotes[i].load())
            notes.push_back (schedule[i]);
    return notes;
}
} // namespace ventora
