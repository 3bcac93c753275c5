#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "engine/DetectorLevels.h"
#include "engine/FrameScan.h"
#include "engine/LockTiming.h"
#include "engine/PreviewResampler.h"
#include "engine/StateBlob.h"

#include <cmath>
#include <limits>
#include <thread>

namespace
{
using namespace ventora::detector;

constexpr int defaultRetriggerMs = 70;
constexpr double fallbackSampleRate = 44100.0;
// Above this the derived lengths would overflow; no real device runs that fast.
constexpr double maxSampleRate = 1.0e6;

const char* const stateTag = "OSTREL_AUTOSAMPLER_STATE";
const char* const runSettingsTag = "NOTE_RUN";

float loudnessScore (const OstrelautosamplerAudioProcessor::CapturedSample& s) noexcept
{
    return 0.72f * s.peak + 0.28f * s.rms;
}

// Makes `buffer` numChannels x numSamples, zero-filled; keeps its memory when it fits.
void shapeAndZero (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    if (buffer.getNumChannels() != numChannels || buffer.getNumSamples() != numSamples)
        buffer.setSize (numChannels, numSamples, false, true, true);
    buffer.clear();
}
} // namespace

//==============================================================================
int OstrelautosamplerAudioProcessor::roundToNearestEven (double value) noexcept
{
    // The default floating-point rounding mode is round-half-to-even.
    return (int) std::nearbyint (value);
}

int OstrelautosamplerAudioProcessor::samplesForSeconds (double seconds, double sampleRate) noexcept
{
    return std::max (1, roundToNearestEven (seconds * sampleRate));
}

//==============================================================================
int OstrelautosamplerAudioProcessor::samplesForMilliseconds (int milliseconds, double sampleRate) noexcept
{
    return std::max (1, roundToNearestEven ((double) milliseconds * sampleRate / 1000.0));
}

//==============================================================================
OstrelautosamplerAudioProcessor::Ledger OstrelautosamplerAudioProcessor::Ledger::unpack (std::uint64_t word) noexcept
{
    return { (std::uint32_t) (word >> 32), (int) ((word >> 16) & 0xff), (int) ((word >> 8) & 0xff), (int) (word & 0xff) };
}

std::uint64_t OstrelautosamplerAudioProcessor::Ledger::pack() const noexcept
{
    return ((std::uint64_t) epoch << 32) | ((std::uint64_t) count << 16) | ((std::uint64_t) columns << 8) | (std::uint64_t) rows;
}

// Applies `change` to the ledger atomically; a change that returns false leaves it as it is.
template <typename Change>
std::optional<OstrelautosamplerAudioProcessor::Ledger> OstrelautosamplerAudioProcessor::tryUpdateLedger (Change&& change) noexcept
{
    auto word = ledger.load();
    for (;;)
    {
        auto next = Ledger::unpack (word);
        if (! change (next))
            return std::nullopt;
        if (ledger.compare_exchange_weak (word, next.pack()))
            return next;
    }
}

template <typename Change>
OstrelautosamplerAudioProcessor::Ledger OstrelautosamplerAudioProcessor::updateLedger (Change&& change) noexcept
{
    return *tryUpdateLedger ([&change] (Ledger& l) { change (l); return true; });
}

bool OstrelautosamplerAudioProcessor::isBefore (std::uint32_t epoch, std::uint32_t other) noexcept
{
    return (std::int32_t) (epoch - other) < 0; // epochs wrap around
}

bool OstrelautosamplerAudioProcessor::isGridFull() const noexcept
{
    // A sorted take has a grid per key and keeps listening whatever the live grid holds.
    return ! liveTakeSorted.load() && loadLedger().isFull();
}

OstrelautosamplerAudioProcessor::GridSize OstrelautosamplerAudioProcessor::getGridSize() const noexcept
{
    const auto l = loadLedger();
    return { l.columns, l.rows };
}

void OstrelautosamplerAudioProcessor::PreviewLock::lock() noexcept
{
    while (flag.exchange (true, std::memory_order_acquire))
        while (flag.load (std::memory_order_relaxed))
            std::this_thread::yield();
}

bool OstrelautosamplerAudioProcessor::PreviewLock::tryLockBriefly() noexcept
{
    // The other side holds it for a pointer swap; a few hundred tries outlast that by far.
    for (int attempt = 0; attempt < 256; ++attempt)
    {
        if (! flag.load (std::memory_order_relaxed) && ! flag.exchange (true, std::memory_order_acquire))
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return false;
}

//==============================================================================
OstrelautosamplerAudioProcessor::OstrelautosamplerAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      ledger (Ledger { 0, 0, maxVelocityLayers, maxRoundRobins }.pack()),
      worker ([this] (CaptureSlot& slot) { storeFinishedCapture (slot); }, {}, [this] { return listening.load(); })
{
    captures.reserve ((size_t) maxCaptures);
    std::fill (std::begin (matrix), std::end (matrix), -1);

    if (wrapperType != wrapperType_Undefined)
        enableJournal (ventora::defaultJournalRoot(), wrapperType == wrapperType_Standalone ? "standalone" : "plugin");
}

OstrelautosamplerAudioProcessor::~OstrelautosamplerAudioProcessor()
{
    // What the workers still finish reaches the journal while it is here.
    waitForPendingCaptures();
}

const juce::String OstrelautosamplerAudioProcessor::getName() const { return "Ventora Sampler"; }
double OstrelautosamplerAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool OstrelautosamplerAudioProcessor::acceptsMidi() const { return false; }
bool OstrelautosamplerAudioProcessor::producesMidi() const { return true; }
bool OstrelautosamplerAudioProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* OstrelautosamplerAudioProcessor::createEditor() { return new OstrelautosamplerAudioProcessorEditor (*this); }
bool OstrelautosamplerAudioProcessor::hasEditor() const { return true; }
// LV2 hosts list every program as a preset, and ours has no name: they get none. Other hosts
// expect at least one program.
int OstrelautosamplerAudioProcessor::getNumPrograms() { return wrapperType == wrapperType_LV2 ? 0 : 1; }
int OstrelautosamplerAudioProcessor::getCurrentProgram() { return 0; }
void OstrelautosamplerAudioProcessor::setCurrentProgram (int) {}
const juce::String OstrelautosamplerAudioProcessor::getProgramName (int) { return {}; }
void OstrelautosamplerAudioProcessor::changeProgramName (int, const juce::String&) {}

bool OstrelautosamplerAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    // The standalone app is always stereo: its player would otherwise follow the device's active
    // channels, which JACK changes one connection at a time, and a take from one input could come
    // out mono or stereo by timing. One input is heard on both sides instead.
    if (wrapperType == wrapperType_Standalone && out != juce::AudioChannelSet::stereo())
        return false;
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == out;
}

//==============================================================================
void OstrelautosamplerAudioProcessor::prepareToPlay (double sampleRate, int)
{
    const double sr = (sampleRate > 0.0 && sampleRate <= maxSampleRate) ? sampleRate : fallbackSampleRate;
    currentSampleRate = sr;
    captureChannels = std::max (1, getTotalNumInputChannels());

    captureCapacity = roundToNearestEven (5.0 * sr);
    preRollLength = samplesForSeconds (preRollSeconds, sr);
    silenceHoldLength = samplesForSeconds (silenceHoldSeconds, sr);
    minimumCaptureLength = samplesForSeconds (0.03, sr);
    retriggerSamples = samplesForMilliseconds (juce::jlimit (minRetriggerMs, maxRetriggerMs, retriggerMs.load()), sr);
    gapLength = samplesForSeconds (0.01, sr);
    splitWindowLength = samplesForSeconds (0.012, sr);
    envelopeDecay = (float) std::exp (-1.0 / (0.012 * sr));

    fadeLength = std::max (1, roundToNearestEven (fadeSeconds * sr));
    leadInLength = roundToNearestEven (0.004 * sr);
    tailLength = roundToNearestEven (tailSeconds * sr);

    // Waits for captures still being finished, then gives the slots the new shape; the slot
    // being recorded into (if any) goes back with the others.
    activeSlot = nullptr;
    worker.prepare (captureChannels, captureCapacity, recordingSlots);
    shapeAndZero (preRollBuffer, captureChannels, preRollLength);
    shapeAndZero (carryBuffer, captureChannels, splitWindowLength);

    appliedResetEpoch = loadLedger().epoch;
    resetDetectorState();
    noteRun.prepare (sr, captureChannels);
}

void OstrelautosamplerAudioProcessor::releaseResources()
{
    // A run stops with the audio: the note-offs go out with the next block, if any comes.
    noteRun.cancel();
    resetDetectorState();
}

OstrelautosamplerAudioProcessor::DerivedLengths OstrelautosamplerAudioProcessor::getDerivedLengths() const noexcept
{
    return { captureChannels, captureCapacity, preRollLength, silenceHoldLength,
             minimumCaptureLength, gapLength, splitWindowLength, envelopeDecay };
}

//==============================================================================
void OstrelautosamplerAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numInputs = std::min (getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOutputs = std::min (getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int ch = numInputs; ch < numOutputs; ++ch)
        buffer.clear (ch, 0, numSamples);

    applyPendingDetectorReset();

    // What leaves is the run's notes only (incoming MIDI is not ours to pass on).
    midi.clear();
    if (noteRun.isRunning())
    {
        noteRun.process (buffer, numInputs, numSamples, midi);
        sendToAppMidiSink (midi, numSamples);
        raiseInputPeak (inputMagnitude (buffer, numInputs, numSamples));
        if (capturing)
            resetDetectorState();
    }
    else if (listening.load())
    {
        runDetector (buffer, numInputs, numSamples);
    }
    else
    {
        raiseInputPeak (inputMagnitude (buffer, numInputs, numSamples));

        if (capturing)
            resetDetectorState();
    }

    mixPreview (buffer, numSamples);
}

void OstrelautosamplerAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Bypassed (often the step before removal): the run stops and its note is let go.
    AudioProcessor::processBlockBypassed (buffer, midi);
    midi.clear();
    if (noteRun.isRunning())
    {
        noteRun.cancel();
        noteRun.process (buffer, 0, 0, midi);
        sendToAppMidiSink (midi, buffer.getNumSamples());
    }
}

void OstrelautosamplerAudioProcessor::sendToAppMidiSink (const juce::MidiBuffer& midi, int numSamples) noexcept
{
    if (auto* sink = blockMidiSink.load (std::memory_order_acquire))
        sink->sendBlock (midi, numSamples);
}

void OstrelautosamplerAudioProcessor::setAppMidiSink (std::unique_ptr<ventora::BlockMidiSink> sink)
{
    if (sink == nullptr && appMidiSink == nullptr)
        return;
    {
        // Blocks run under the callback lock: once it is ours, none uses the old sink.
        const juce::ScopedLock guard (getCallbackLock());
        blockMidiSink.store (sink.get(), std::memory_order_release);
    }
    std::swap (appMidiSink, sink);
}

float OstrelautosamplerAudioProcessor::inputMagnitude (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples) noexcept
{
    float peak = 0.0f;
    for (int ch = 0; ch < numInputChannels && numSamples > 0; ++ch)
        peak = std::max (peak, buffer.getMagnitude (ch, 0, numSamples));
    if (std::isfinite (peak))
        return peak;

    // Rare: some sample is NaN or infinite, so measure the finite ones only.
    peak = 0.0f;
    for (int t = 0; t < numSamples; ++t)
        peak = std::max (peak, inputFrameLevel (buffer, numInputChannels, t));
    return peak;
}

void OstrelautosamplerAudioProcessor::raiseInputPeak (float peak) noexcept
{
    const float target = std::max (peak, 0.0f);
    float current = inputPeak.load();
    while (target > current && ! inputPeak.compare_exchange_weak (current, target))
    {
    }
}

float OstrelautosamplerAudioProcessor::takeInputPeak()
{
    return inputPeak.exchange (0.0f);
}

//==============================================================================
// Hit detector

void OstrelautosamplerAudioProcessor::requestDetectorReset()
{
    updateLedger ([] (Ledger& l) { ++l.epoch; });
}

void OstrelautosamplerAudioProcessor::applyPendingDetectorReset()
{
    const auto epoch = loadLedger().epoch;
    if (epoch != appliedResetEpoch)
    {
        appliedResetEpoch = epoch;
        resetDetectorState();
    }
}

void OstrelautosamplerAudioProcessor::releaseActiveSlot()
{
    // A short recording (or any, offline) is zeroed here; a long one goes to the worker, so the
    // audio thread never does work in proportion to a capture's length.
    constexpr int inlineRecycleLength = 4096;

    if (activeSlot == nullptr)
        return;
    if (activeSlot->dirtyLength <= inlineRecycleLength || isNonRealtime())
    {
        activeSlot->recycle();
        return;
    }
    activeSlot->accepted = false;
    worker.submit (activeSlot);
    activeSlot = nullptr; // the next capture takes a free slot as it begins
}

void OstrelautosamplerAudioProcessor::resetDetectorState()
{
    capturing = false;
    capturePosition = 0;
    preRollWriteIndex = 0;
    quietRunLength = 0;
    lowRunLength = 0;
    envelope = 0.0f;

    releaseActiveSlot();
    preRollBuffer.clear();
    carryBuffer.clear();
}

void OstrelautosamplerAudioProcessor::runDetector (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples)
{
    if (numInputChannels <= 0 || numSamples <= 0)
        return;

    float blockPeak = 0.0f;

    for (int t = 0; t < numSamples;)
    {
        if (! capturing)
        {
            // Armed: frames below the onset level only feed the pre-roll, so find the next one
            // that reaches it and hand the frames before it over in one piece.
            const int onset = findOnsetFrame (buffer, numInputChannels, t, numSamples, blockPeak);
            writePreRollFrames (buffer, numInputChannels, t, onset);
            t = onset;
            if (t >= numSamples)
                break;
        }

        if (capturing)
        {
            t = recordPlainFrames (buffer, numInputChannels, t, numSamples, blockPeak);
            if (t >= numSamples)
                break;
        }

        const float level = inputFrameLevel (buffer, numInputChannels, t);
        blockPeak = std::max (blockPeak, level);

        if (capturing)
        {
            if (capturePosition >= retriggerSamples.load() && retriggerFires (level, envelope, lowRunLength >= gapLength))
            {
                performRetrigger (buffer, numInputChannels, t, level);
                ++t;
                continue;
            }
            appendFrame (buffer, numInputChannels, t, level);
        }
        else if (! isGridFull() && beginCapture (-1))
        {
            appendFrame (buffer, numInputChannels, t, level);
        }
        else
        {
            writePreRollFrames (buffer, numInputChannels, t, t + 1);
        }
        ++t;
    }

    raiseInputPeak (blockPeak);
}

// The first frame in [from, to) whose level reaches the onset level, or `to`; raises `peak`
// to the levels it passes. Quiet stretches are cleared a run of frames at a time with vector
// code; only a run that may hold an onset (or a non-finite sample) is looked at frame by frame.
int OstrelautosamplerAudioProcessor::findOnsetFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels,
                                                     int from, int to, float& peak) noexcept
{
    const auto onsetBits = floatBits (onsetLevel);
    for (int start = from; start < to; start += vectorRun)
    {
        const int n = std::min (vectorRun, to - start);
        if (n == vectorRun)
        {
            std::uint32_t runBits = 0;
            for (int ch = 0; ch < numInputChannels; ++ch)
                runBits = std::max (runBits, runMagnitudeBits (buffer.getReadPointer (ch, start)));
            if (runBits < onsetBits)
            {
                peak = std::max (peak, bitsToFloat (runBits));
                continue;
            }
        }
        for (int i = start; i < start + n; ++i)
        {
            const float level = inputFrameLevel (buffer, numInputChannels, i);
            peak = std::max (peak, level);
            if (level >= onsetLevel)
                return i;
        }
    }
    return to;
}

// Writes input frames [from, to) into the pre-roll ring, as frame-by-frame writes would leave it:
// only the last ring's worth can survive, and the write index moves on by the whole count.
void OstrelautosamplerAudioProcessor::writePreRollFrames (const juce::AudioBuffer<float>& buffer, int numInputChannels, int from, int to)
{
    const int count = to - from;
    if (preRollLength < 1 || preRollBuffer.getNumSamples() < preRollLength || count <= 0)
        return;

    const int kept = std::min (count, preRollLength);
    const int skipped = count - kept;
    int index = (int) (((long long) preRollWriteIndex + skipped) % preRollLength);

    for (int done = 0; done < kept;)
    {
        const int n = std::min (kept - done, preRollLength - index);
        for (int ch = 0; ch < captureChannels; ++ch)
        {
            float* ring = preRollBuffer.getWritePointer (ch, index);
            if (ch < numInputChannels)
                copyFinite (ring, buffer.getReadPointer (ch, from + skipped + done), n);
            else
            {
                std::fill_n (ring, n, 0.0f);
            }
        }
        done += n;
        index += n;
        if (index >= preRollLength)
            index = 0;
    }
    preRollWriteIndex = index;
}

// Records frames from `t` on for as long as each one is only appended: no retrigger fires on it,
// and it neither fills the capture nor completes the silence that ends it. Returns the first
// frame it left alone, which the frame-by-frame path then handles in full. Keeping the detector's
// state in locals here is what makes a long capture cheap to record.
int OstrelautosamplerAudioProcessor::recordPlainFrames (const juce::AudioBuffer<float>& buffer, int numInputChannels,
                                                        int t, int end, float& blockPeak) noexcept
{
    // The input and the capture must have the same channels, so a frame's level is also the
    // level of what is stored.
    if (numInputChannels != captureChannels)
        return t;
    if (captureChannels == 2)
        return recordPlainFramesOf<2> (buffer, t, end, blockPeak);
    if (captureChannels == 1)
        return recordPlainFramesOf<1> (buffer, t, end, blockPeak);
    return t;
}

template <size_t numChannels>
int OstrelautosamplerAudioProcessor::recordPlainFramesOf (const juce::AudioBuffer<float>& buffer, int t, int end,
                                                          float& blockPeak) noexcept
{
    constexpr int mask = CaptureSlot::chunkLength - 1;
    auto& slot = *activeSlot;
    const float* in[numChannels];
    float* out[numChannels];
    for (size_t ch = 0; ch < numChannels; ++ch)
    {
        in[ch] = buffer.getReadPointer ((int) ch);
        out[ch] = slot.audio.getWritePointer ((int) ch);
    }
    float* const chunks = slot.chunkLevels.data();

    const int retrigger = retriggerSamples.load();
    const int capacity = captureCapacity, minimumLength = minimumCaptureLength, hold = silenceHoldLength, gap = gapLength;
    const float decay = envelopeDecay;
    int p = capturePosition, low = lowRunLength, quiet = quietRunLength;
    float env = envelope, peak = blockPeak;
    float chunkLevel = chunks[p >> CaptureSlot::chunkShift];

    for (; t < end; ++t)
    {
        if (p + 1 >= capacity)
            break;

        float x[numChannels];
        float level = 0.0f;
        for (size_t ch = 0; ch < numChannels; ++ch)
        {
            x[ch] = finiteOrZero (in[ch][t]);
            level = std::max (level, std::abs (x[ch]));
        }

        if (p >= retrigger && retriggerFires (level, env, low >= gap))
            break;
        const int nextQuiet = nextQuietRun (level, p >= minimumLength, quiet);
        if (nextQuiet >= hold)
            break;

        for (size_t ch = 0; ch < numChannels; ++ch)
            out[ch][p] = x[ch];
        chunkLevel = std::max (chunkLevel, level);
        if ((p & mask) == mask)
        {
            chunks[p >> CaptureSlot::chunkShift] = chunkLevel;
            chunkLevel = chunks[(p + 1) >> CaptureSlot::chunkShift];
        }
        peak = std::max (peak, level);
        low = nextLowRun (level, low);
        env = std::max (env * decay, level);
        quiet = nextQuiet;
        ++p;
    }

    chunks[p >> CaptureSlot::chunkShift] = chunkLevel;
    capturePosition = p;
    slot.dirtyLength = std::max (slot.dirtyLength, p);
    lowRunLength = low;
    quietRunLength = quiet;
    envelope = env;
    blockPeak = peak;
    return t;
}

void OstrelautosamplerAudioProcessor::appendFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level)
{
    if (capturePosition >= captureCapacity)
    {
        finishCapture (-1);
        return;
    }

    auto& slot = *activeSlot;
    float stored = 0.0f;
    for (int ch = 0; ch < captureChannels; ++ch)
    {
        const float x = ch < numInputChannels ? finiteOrZero (buffer.getSample (ch, t)) : 0.0f;
        slot.audio.setSample (ch, capturePosition, x);
        stored = std::max (stored, finiteMagnitude (x));
    }
    slot.raiseChunkLevel (capturePosition, stored);

    const int p = capturePosition;
    capturePosition = p + 1;
    slot.dirtyLength = std::max (slot.dirtyLength, capturePosition);

    lowRunLength = nextLowRun (level, lowRunLength);
    envelope = std::max (envelope * envelopeDecay, level);
    quietRunLength = nextQuietRun (level, p >= minimumCaptureLength, quietRunLength);

    if (quietRunLength >= silenceHoldLength || capturePosition >= captureCapacity)
        finishCapture (-1);
}

int OstrelautosamplerAudioProcessor::findSplitPoint (int end) const
{
    const int window = std::min (splitWindowLength, end);
    if (window < 1)
        return end;

    const int start = end - window;
    const int radius = samplesForSeconds (0.00035, currentSampleRate.load());
    float best = std::numeric_limits<float>::max();
    int bestIndex = end;

    for (int k = start; k < end; ++k)
    {
        const int lo = std::max (k - radius, start);
        const int hi = std::min (k + radius, end - 1);
        float local = 0.0f;
        for (int ch = 0; ch < captureChannels; ++ch)
        {
            const float* data = activeSlot->audio.getReadPointer (ch);
            for (int j = lo; j <= hi; ++j)
                local = std::max (local, std::abs (data[j]));
        }
        if (local < best)
        {
            best = local;
            bestIndex = k;
        }
    }

    return juce::jlimit (0, end, bestIndex);
}

void OstrelautosamplerAudioProcessor::performRetrigger (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level)
{
    const int end = capturePosition;
    const bool gapFired = lowRunLength >= gapLength;
    const int split = gapFired ? end : findSplitPoint (end);

    const int carryLength = std::max (0, std::min (carryBuffer.getNumSamples(), end - split));
    carryBuffer.clear();
    for (int ch = 0; ch < captureChannels && carryLength > 0; ++ch)
        carryBuffer.copyFrom (ch, 0, activeSlot->audio, ch, split, carryLength);

    finishCapture (split);

    if (! isGridFull() && listening.load() && beginCapture (0))
    {
        auto& slot = *activeSlot;
        const int n = std::min ({ slot.audio.getNumSamples(), carryBuffer.getNumSamples(), carryLength });
        if (n >= 1)
        {
            for (int ch = 0; ch < captureChannels; ++ch)
                slot.audio.copyFrom (ch, 0, carryBuffer, ch, 0, n);
            seedCapture (n);
        }
        appendFrame (buffer, numInputChannels, t, level);
    }
}

//==============================================================================
// Capture recorder

bool OstrelautosamplerAudioProcessor::beginCapture (int preRollSamples)
{
    if (activeSlot == nullptr)
        activeSlot = worker.acquire (isNonRealtime());
    if (activeSlot == nullptr)
        return false; // every slot is still with the worker: this hit cannot be recorded

    capturing = true;
    capturePosition = 0;
    quietRunLength = 0;
    lowRunLength = 0;
    envelope = 0.0f;
    captureEpoch = appliedResetEpoch;

    // A slot arrives zeroed, so only the pre-roll needs writing.
    auto& slot = *activeSlot;
    const int n = preRollSamples < 0 ? preRollLength : preRollSamples;
    const int count = std::min ({ slot.audio.getNumSamples(), preRollLength, n });
    if (count > 0)
    {
        const int ringLength = std::max (1, preRollLength);
        for (int ch = 0; ch < captureChannels; ++ch)
        {
            const float* ring = preRollBuffer.getReadPointer (ch);
            float* dest = slot.audio.getWritePointer (ch);
            for (int j = 0; j < count; ++j)
                dest[j] = ring[(preRollWriteIndex + j) % ringLength];
        }
        seedCapture (count);
    }
    return true;
}

// The first `count` frames of the slot were written before recording (pre-roll or carry).
void OstrelautosamplerAudioProcessor::seedCapture (int count) noexcept
{
    for (int j = 0; j < count; ++j)
        activeSlot->raiseChunkLevel (j, frameLevel (j));
    capturePosition = count;
    activeSlot->dirtyLength = std::max (activeSlot->dirtyLength, count);
}

float OstrelautosamplerAudioProcessor::frameLevel (int frame) const noexcept
{
    float level = 0.0f;
    for (int ch = 0; ch < captureChannels; ++ch)
        level = std::max (level, std::abs (activeSlot->audio.getSample (ch, frame)));
    return level;
}

// The largest absolute sample over [begin, end): whole chunks from their recorded levels, so
// the cost does not grow with the capture's length.
float OstrelautosamplerAudioProcessor::rangeLevel (int begin, int end) const noexcept
{
    const auto& chunks = activeSlot->chunkLevels;
    constexpr int mask = CaptureSlot::chunkLength - 1;
    float level = 0.0f;
    int i = begin;
    for (; i < end && (i & mask) != 0; ++i)
        level = std::max (level, frameLevel (i));
    for (; i + CaptureSlot::chunkLength <= end; i += CaptureSlot::chunkLength)
        level = std::max (level, chunks[(size_t) (i >> CaptureSlot::chunkShift)]);
    for (; i < end; ++i)
        level = std::max (level, frameLevel (i));
    return level;
}

// Decides on the audio thread whether the first `length` frames make a sample, and where its
// trim lies: the same trim, fade and peak the stored sample gets, found from the chunk levels
// and a few frames at the edges. The copy and the RMS are left to the worker.
bool OstrelautosamplerAudioProcessor::measureCapture (int length) const noexcept
{
    auto& slot = *activeSlot;
    constexpr int chunk = CaptureSlot::chunkLength;
    constexpr int mask = chunk - 1;
    const auto& chunks = slot.chunkLevels;
    auto chunkLevel = [&chunks] (int frame) { return chunks[(size_t) (frame >> CaptureSlot::chunkShift)]; };

    const float loudest = rangeLevel (0, length);
    if (! (loudest > silenceFloor))
        return false;

    const float onsetThreshold = std::max (0.018f * loudest, 0.0018f);
    const float endThreshold = std::max (0.006f * loudest, 0.001f);

    // A chunk's level covers every frame written in it, so a chunk below a threshold holds no
    // frame that reaches it.
    int onset = 0;
    while (onset < length - 1)
    {
        if ((onset & mask) == 0 && onset + chunk <= length - 1 && chunkLevel (onset) < onsetThreshold)
            onset += chunk;
        else if (frameLevel (onset) < onsetThreshold)
            ++onset;
        else
            break;
    }

    int last = onset;
    for (int k = length - 1; k > onset;)
    {
        if ((k & mask) == mask && k - mask > onset && chunkLevel (k) < endThreshold)
        {
            k -= chunk;
        }
        else if (frameLevel (k) >= endThreshold)
        {
            last = k;
            break;
        }
        else
        {
            --k;
        }
    }

    const int endIndex = std::min (last + tailLength, length - 1);
    const int startIndex = std::max (0, onset - leadInLength);
    const int trimmedLength = endIndex - startIndex + 1;
    const int fade = std::min (fadeLength, trimmedLength);

    float peak = rangeLevel (startIndex, startIndex + trimmedLength - fade);
    for (int i = trimmedLength - fade; i < trimmedLength; ++i)
    {
        const float gain = fadeGain (i, trimmedLength, fade);
        for (int ch = 0; ch < captureChannels; ++ch)
            peak = std::max (peak, std::abs (slot.audio.getSample (ch, startIndex + i) * gain));
    }
    if (peak < minimumPeak)
        return false;

    slot.startIndex = startIndex;
    slot.trimmedLength = trimmedLength;
    slot.peak = peak;
    slot.sampleRate = currentSampleRate.load();
    slot.epoch = captureEpoch;
    return true;
}

// Counts the capture in the ledger, unless a reset came since it began or the store is full.
// The capture that fills the grid stops listening here, so no later one is accepted.
bool OstrelautosamplerAudioProcessor::acceptCapture()
{
    if (liveTakeSorted.load())
    {
        activeSlot->sorted = true;
        return loadLedger().epoch == captureEpoch;
    }
    activeSlot->sorted = false;
    bool storeFull = false;
    const auto accepted = tryUpdateLedger ([this, &storeFull] (Ledger& l)
    {
        storeFull = l.epoch == captureEpoch && l.count >= maxCaptures;
        if (l.epoch != captureEpoch || storeFull)
            return false;
        ++l.count;
        return true;
    });
    if (storeFull || (accepted && accepted->isFull()))
        listening = false;
    return accepted.has_value();
}

void OstrelautosamplerAudioProcessor::finishCapture (int endSample)
{
    if (! capturing)
        return;

    const int length = endSample < 0 ? capturePosition : std::min (capturePosition, endSample);

    capturing = false;
    capturePosition = 0;
    quietRunLength = 0;
    lowRunLength = 0;
    envelope = 0.0f;

    auto* slot = activeSlot;
    if (length > minimumCaptureLength && measureCapture (length) && acceptCapture())
    {
        slot->accepted = true;
        worker.submit (slot);
        if (isNonRealtime())
            worker.wake(); // offline, a system call is fine, and the next capture may need the slot
        // The next capture takes a free slot as it begins.
        activeSlot = nullptr;
    }
    else
    {
        releaseActiveSlot();
    }
}

// Worker thread: copies the trimmed sample out of the slot, fades it, measures its RMS and
// stores it.
void OstrelautosamplerAudioProcessor::storeFinishedCapture (CaptureSlot& slot)
{
    const int numChannels = slot.audio.getNumChannels();
    const int length = slot.trimmedLength;

    std::shared_ptr<CapturedSample> entry;
    try
    {
        entry = std::make_shared<CapturedSample>();
        entry->audio.setSize (numChannels, length, false, false, false);
    }
    catch (const std::bad_alloc&)
    {
        // Nothing can be stored: take the capture out of the count unless a clear already did.
        const std::lock_guard<std::mutex> lock (sampleLock);
        if (! isBefore (slot.epoch, lastClearEpoch))
            updateLedger ([] (Ledger& l) { l.count = std::max (0, l.count - 1); });
        return;
    }

    const int fade = std::min (fadeLength, length);
    double sumOfSquares[4] = {};
    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* data = entry->audio.getWritePointer (ch);
        std::copy_n (slot.audio.getReadPointer (ch, slot.startIndex), length, data);
        for (int i = length - fade; i < length; ++i)
            data[i] *= fadeGain (i, length, fade);

        // Four running sums instead of one chain of dependent adds.
        int i = 0;
        for (; i + 4 <= length; i += 4)
            for (int k = 0; k < 4; ++k)
                sumOfSquares[k] += (double) data[i + k] * (double) data[i + k];
        for (; i < length; ++i)
            sumOfSquares[0] += (double) data[i] * (double) data[i];
    }

    const double total = (sumOfSquares[0] + sumOfSquares[1]) + (sumOfSquares[2] + sumOfSquares[3]);
    entry->peak = slot.peak;
    entry->rms = (float) std::sqrt (total / ((double) numChannels * (double) length));
    entry->sampleRate = slot.sampleRate;
    if (slot.sorted)
    {
        take.addSortedCapture (std::make_shared<const juce::AudioBuffer<float>> (std::move (entry->audio)), entry->peak,
                               entry->rms, entry->sampleRate);
        return;
    }

    std::vector<std::shared_ptr<const CapturedSample>> released;
    const std::lock_guard<std::mutex> lock (sampleLock);
    // A clear since the capture was accepted means it must not be kept.
    if (isBefore (slot.epoch, lastClearEpoch))
        return;
    entry->sequence = nextCaptureSequence++;
    released.swap (clearedCaptures); // a new capture ends what CLEAR could give back
    if (auto* j = take.journalForChangeLocked())
        journalCapture (*j, entry);
    captures.push_back (std::move (entry));
    rebuildMatrixLocked();
}

juce::String OstrelautosamplerAudioProcessor::setSortChoice (const ventora::SortChoice& choice)
{
    if (! choice.isSorted())
    {
        // The sorted take stays in the keyed take, to come back when a sort is chosen again.
        if (liveTakeSorted.exchange (false) && take.getKeyedTake().isSorted())
            take.setInstrumentMode (false);
        return {};
    }
    if (noteRun.isRunning())
        return "A note run is playing";
    const auto size = getGridSize();
    if (const auto why = take.sortLiveTake (choice, size.velocityLayers, size.roundRobins); why.isNotEmpty())
        return why;
    liveTakeSorted = true;
    worker.wake();
    return {};
}

void OstrelautosamplerAudioProcessor::waitForPendingCaptures()
{
    worker.waitUntilIdle();
    noteRun.waitForPendingCaptures();
}

juce::String OstrelautosamplerAudioProcessor::startNoteRun (const ventora::RunSettings& settings)
{
    if (appMidiSink != nullptr && runSetup.getMidiOutputProblem().isEmpty())
        if (const auto why = appMidiSink->whyNotReady(); why.isNotEmpty())
            return why;
    if (const auto why = runSetup.whyNotStart (settings, noteRun); why.isNotEmpty())
        return why;
    if (isRestoring())
        return "The last session is still being restored";
    if (isLiveTakeSorted())
        return "The live take is sorted by " + ventora::formatSortChoice (getSortChoice()).upToFirstOccurrenceOf (":", false, false)
               + ": sort by loudness to run notes";
    setListening (false);
    if (! noteRun.start (settings))
        return "A run is still stopping";
    return {};
}

//==============================================================================
// Sample store and matrix

// Deals the store into the grid; a deal that changes the grid makes its captures unsaved.
void OstrelautosamplerAudioProcessor::rebuildMatrixLocked()
{
    int dealt[matrixSize];
    std::fill (std::begin (dealt), std::end (dealt), -1);
    dealStoreLocked (dealt);
    if (! std::equal (std::begin (dealt), std::end (dealt), std::begin (matrix)))
    {
        std::copy (std::begin (dealt), std::end (dealt), std::begin (matrix));
        ++gridGeneration;
    }
}

void OstrelautosamplerAudioProcessor::dealStoreLocked (int (&dealt)[matrixSize]) const
{
    const int n = (int) captures.size();
    if (n == 0)
        return;

    // Stable insertion sort of at most 60 indices: no allocation.
    std::array<int, maxCaptures> order {};
    for (int i = 0; i < n; ++i)
    {
        int j = i;
        const auto& s = *captures[(size_t) i];
        const float score = loudnessScore (s);
        while (j > 0)
        {
            const auto& prev = *captures[(size_t) order[(size_t) (j - 1)]];
            const float prevScore = loudnessScore (prev);
            const bool goesBefore = score < prevScore || (! (prevScore < score) && s.sequence < prev.sequence);
            if (! goesBefore)
                break;
            order[(size_t) j] = order[(size_t) (j - 1)];
            --j;
        }
        order[(size_t) j] = i;
    }

    const auto size = getGridSize();
    const int columns = size.velocityLayers;
    const int rows = size.roundRobins;
    const int m = std::min (columns * rows, n);
    for (int i = 0; i < m; ++i)
    {
        const int c = i / rows;
        const int r = i % rows;
        if (c < columns)
            dealt[c + r * maxVelocityLayers] = order[(size_t) i];
    }
}

bool OstrelautosamplerAudioProcessor::isValidCaptureIndexLocked (int index) const noexcept
{
    return index >= 0 && index < (int) captures.size();
}

std::shared_ptr<const OstrelautosamplerAudioProcessor::CapturedSample>
OstrelautosamplerAudioProcessor::captureInCellLocked (int column, int row) const
{
    if (column < 0 || row < 0 || column >= maxVelocityLayers || row >= maxRoundRobins)
        return {};
    const int index = matrix[column + row * maxVelocityLayers];
    return isValidCaptureIndexLocked (index) ? captures[(size_t) index] : nullptr;
}

std::shared_ptr<const OstrelautosamplerAudioProcessor::CapturedSample>
OstrelautosamplerAudioProcessor::captureAt (int captureIndex) const
{
    const std::lock_guard<std::mutex> lock (sampleLock);
    return isValidCaptureIndexLocked (captureIndex) ? captures[(size_t) captureIndex] : nullptr;
}

void OstrelautosamplerAudioProcessor::setMatrixDimensions (int newVelocityLayers, int newRoundRobins)
{
    const int columns = juce::jlimit (1, maxVelocityLayers, newVelocityLayers);
    const int rows = juce::jlimit (1, maxRoundRobins, newRoundRobins);
    updateLedger ([columns, rows] (Ledger& l) { l.columns = columns; l.rows = rows; });
    take.setSortedGrid (columns, rows); // a sorted take's grid per key

    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        take.addEventLocked (ventora::gridEvent (columns, rows));
        rebuildMatrixLocked();
    }
    if (isGridFull())
        listening = false;
}

void OstrelautosamplerAudioProcessor::clearAllCaptures()
{
    if (isInstrumentMode())
    {
        clearKeyedTake();
        return;
    }
    std::vector<std::shared_ptr<const CapturedSample>> fresh, released;
    fresh.reserve ((size_t) maxCaptures);
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        // The detector resets and any capture accepted before now is never stored.
        lastClearEpoch = updateLedger ([] (Ledger& l) { ++l.epoch; l.count = 0; }).epoch;
        take.addEventLocked ("CLEAR");
        released.swap (clearedCaptures);
        if (! captures.empty())
        {
            clearedCaptures.swap (captures);
            clearedSequence = nextCaptureSequence;
        }
        captures.swap (fresh);
        nextCaptureSequence = 0;
        rebuildMatrixLocked();
    }
    stopPreview();
    // The released captures are freed here, outside the lock.
}

// A run's take clears as the live one does; not while the run still plays into it.
void OstrelautosamplerAudioProcessor::clearKeyedTake()
{
    if (noteRun.isRunning())
        return;
    noteRun.waitForPendingCaptures();
    take.clearKeyed();
    stopPreview();
}

void OstrelautosamplerAudioProcessor::stopPreview()
{
    std::shared_ptr<const juce::AudioBuffer<float>> oldPreview;
    {
        const std::lock_guard<PreviewLock> lock (previewLock);
        std::swap (oldPreview, previewBuffer);
        previewPosition = -1;
    }
    // The old preview is freed here, outside the lock.
}

bool OstrelautosamplerAudioProcessor::canUndoClear() const
{
    if (isInstrumentMode())
        return take.canUndoKeyedClear();
    const std::lock_guard<std::mutex> lock (sampleLock);
    return ! clearedCaptures.empty() && captures.empty() && loadLedger().count == 0;
}

bool OstrelautosamplerAudioProcessor::undoClear()
{
    if (isInstrumentMode())
        return take.undoKeyedClear();
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        if (clearedCaptures.empty() || ! captures.empty())
            return false;

        // Only while nothing was accepted since the clear.
        const int restored = (int) clearedCaptures.size();
        const auto restore = [restored] (Ledger& l)
        {
            if (l.count != 0)
                return false;
            l.count = restored;
            return true;
        };
        if (! tryUpdateLedger (restore))
            return false;
        take.addEventLocked ("UNDO");
        captures.swap (clearedCaptures);
        nextCaptureSequence = clearedSequence;
        rebuildMatrixLocked();
    }
    if (isGridFull())
        listening = false;
    return true;
}

void OstrelautosamplerAudioProcessor::setListening (bool shouldListen)
{
    if (shouldListen)
    {
        // Live capture waits for a run or a restore to end, and listening again leaves the
        // instrument mode.
        if (noteRun.isRunning() || isRestoring())
            return;
        if (! isLiveTakeSorted())
            take.setInstrumentMode (false);
        const bool full = isGridFull();
        listening = ! full;
        if (full)
            requestDetectorReset();
        else
            worker.wake();
    }
    else
    {
        listening = false;
        requestDetectorReset();
    }
}

// Clamps and applies a retrigger time; returns it.
int OstrelautosamplerAudioProcessor::applyRetriggerMs (int ms)
{
    const int clamped = juce::jlimit (minRetriggerMs, maxRetriggerMs, ms);
    retriggerMs = clamped;
    retriggerSamples = samplesForMilliseconds (clamped, currentSampleRate.load());
    return clamped;
}

void OstrelautosamplerAudioProcessor::setRetriggerMs (int ms)
{
    const int clamped = applyRetriggerMs (ms);
    const std::lock_guard<std::mutex> lock (sampleLock);
    take.addEventLocked (ventora::retriggerEvent (clamped));
}

int OstrelautosamplerAudioProcessor::getNumCaptures() const
{
    const std::lock_guard<std::mutex> lock (sampleLock);
    return (int) captures.size();
}

std::array<int, OstrelautosamplerAudioProcessor::matrixSize> OstrelautosamplerAudioProcessor::getMatrixSnapshot() const
{
    std::array<int, matrixSize> copy;
    const std::lock_guard<std::mutex> lock (sampleLock);
    std::copy (std::begin (matrix), std::end (matrix), copy.begin());
    return copy;
}

bool OstrelautosamplerAudioProcessor::getCaptureInfo (int captureIndex, CaptureInfo& info) const
{
    const auto s = captureAt (captureIndex);
    if (s == nullptr)
        return false;
    info = { s->peak, s->rms, s->audio.getNumChannels(), s->audio.getNumSamples(), s->sampleRate, s->sequence };
    return true;
}

bool OstrelautosamplerAudioProcessor::copyCapture (int captureIndex, CapturedSample& copy) const
{
    const auto s = captureAt (captureIndex);
    if (s == nullptr)
        return false;
    copy.audio.makeCopyOf (s->audio);
    copy.peak = s->peak;
    copy.rms = s->rms;
    copy.sampleRate = s->sampleRate;
    copy.sequence = s->sequence;
    return true;
}

//==============================================================================
// Cell preview

bool OstrelautosamplerAudioProcessor::startCellPreview (int column, int row)
{
    std::shared_ptr<const CapturedSample> capture;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        capture = captureInCellLocked (column, row);
    }
    if (capture == nullptr)
        return false;
    return startPreview (std::shared_ptr<const juce::AudioBuffer<float>> (capture, &capture->audio), capture->sampleRate);
}

bool OstrelautosamplerAudioProcessor::startKeyPreview (int key, int layer, int roundRobin)
{
    double sampleRate = 0.0;
    const auto audio = take.keyedAudioAt (key, layer, roundRobin, sampleRate);
    return audio != nullptr && startPreview (audio, sampleRate);
}

bool OstrelautosamplerAudioProcessor::startPreview (std::shared_ptr<const juce::AudioBuffer<float>> audio, double sampleRate)
{
    // At the device's rate the preview plays the stored audio itself (it never changes); at
    // another rate, a copy converted here so it keeps its pitch and length.
    const double deviceRate = currentSampleRate.load();
    if (sampleRate > 0.0 && ! juce::exactlyEqual (sampleRate, deviceRate))
        audio = std::make_shared<const juce::AudioBuffer<float>> (resampleForPreview (*audio, sampleRate, deviceRate));
    if (audio->getNumSamples() >= 1)
    {
        const std::lock_guard<PreviewLock> lock (previewLock);
        std::swap (audio, previewBuffer);
        previewPosition = 0;
    }
    // `audio` now holds the previous preview and is released here, outside the lock.
    return true;
}

OstrelautosamplerAudioProcessor::PreviewState OstrelautosamplerAudioProcessor::getPreviewState()
{
    const std::lock_guard<PreviewLock> lock (previewLock);
    if (previewBuffer == nullptr)
        return { previewPosition, 0, 0 };
    return { previewPosition, previewBuffer->getNumChannels(), previewBuffer->getNumSamples() };
}

OstrelautosamplerAudioProcessor::LockWaitStats OstrelautosamplerAudioProcessor::takeLockWaitStats()
{
    const auto figures = ventora::lockTiming::take();
    return { figures.longestMicroseconds, figures.acquisitions, figures.refusals };
}

void OstrelautosamplerAudioProcessor::mixPreview (juce::AudioBuffer<float>& buffer, int numSamples)
{
    // Held elsewhere only for a swap; if that is under way, this block plays no preview and the
    // preview goes on from where it was in the next one.
    if (! ventora::lockTiming::tryLock (previewLock))
        return;
    const std::lock_guard<PreviewLock> lock (previewLock, std::adopt_lock);

    const int length = previewBuffer != nullptr ? previewBuffer->getNumSamples() : 0;
    if (previewPosition < 0 || length < 1 || numSamples < 1)
        return;

    const auto& preview = *previewBuffer;
    const int outChannels = std::min (buffer.getNumChannels(), std::max (1, getTotalNumOutputChannels()));
    const int previewChannels = preview.getNumChannels();

    for (int k = 0; k < numSamples; ++k)
    {
        if (previewPosition >= length)
        {
            previewPosition = -1;
            break;
        }
        for (int ch = 0; ch < outChannels; ++ch)
            buffer.addSample (ch, k, previewGain * preview.getSample (std::min (ch, previewChannels - 1), previewPosition));
        ++previewPosition;
    }
}

//==============================================================================
// Plug-in state

void OstrelautosamplerAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement state (stateTag);
    const auto size = getGridSize();
    state.setAttribute ("columns", size.velocityLayers);
    state.setAttribute ("rows", size.roundRobins);
    state.setAttribute ("retriggerMs", retriggerMs.load());
    // The app asks at start instead; a host gets its take back with its project.
    if (const auto session = getSessionId(); session.isNotEmpty() && wrapperType != wrapperType_Standalone)
        state.setAttribute ("session", session);
    // Only settings a user changed: a fresh instance's blob stays what older versions wrote.
    if (const auto run = getRunSettings(); run != ventora::RunSettings {})
        ventora::writeRunSettings (run, *state.createNewChildElement (runSettingsTag));
    if (const auto loudness = getSaveLoudness(); loudness != ventora::LoudnessChoice {})
        state.setAttribute ("loudness", ventora::formatLoudness (loudness));
    if (const auto sort = getSortChoice(); sort.isSorted())
        state.setAttribute ("sort", ventora::formatSortChoice (sort));
    destData.reset();
    copyXmlToBinary (state, destData);
}

bool OstrelautosamplerAudioProcessor::isWellFormedUtf8 (const char* text, int numBytes) noexcept
{
    return ventora::isWellFormedUtf8 (text, numBytes);
}

bool OstrelautosamplerAudioProcessor::isSafeToDecode (const void* data, int sizeInBytes)
{
    return ventora::isSafeToDecode (data, sizeInBytes);
}

void OstrelautosamplerAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (! isSafeToDecode (data, sizeInBytes))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (stateTag))
        return;

    // The take first, then the settings of the blob over the journal's.
    const auto session = xml->getStringAttribute ("session");
    if (wrapperType != wrapperType_Standalone && ventora::isValidSessionId (session) && session != getSessionId())
    {
        const auto root = getJournalRoot();
        if (root != juce::File() && root.getChildFile (session).isDirectory())
            restoreSession (root.getChildFile (session), false);
    }

    // The same steps as the steppers take: clamp, re-deal, check the grid is full.
    setMatrixDimensions (xml->getIntAttribute ("columns", maxVelocityLayers),
                         xml->getIntAttribute ("rows", maxRoundRobins));
    setRetriggerMs (xml->getIntAttribute ("retriggerMs", defaultRetriggerMs));

    // A blob without run settings, or with ones that could not run, gives the defaults.
    ventora::RunSettings run;
    if (const auto* element = xml->getChildByName (runSettingsTag))
        ventora::readRunSettings (*element, run);
    setRunSettings (run);
    ventora::LoudnessChoice loudness;
    ventora::parseLoudness (xml->getStringAttribute ("loudness", "as-played"), loudness);
    setSaveLoudness (loudness);
    ventora::SortChoice sort;
    ventora::parseSortChoice (xml->getStringAttribute ("sort", "loudness"), sort);
    setSortChoice (sort);
}

//==============================================================================
// WAV export: the cells are collected here under the lock; SampleExport writes them.

// The occupied cells of the grid, column by column, each with a reference to its stored audio.
std::vector<ventora::ExportCell> OstrelautosamplerAudioProcessor::occupiedCellsLocked() const
{
    std::vector<ventora::ExportCell> cells;
    cells.reserve ((size_t) matrixSize);
    const auto size = getGridSize();
    for (int v = 0; v < size.velocityLayers; ++v)
    {
        for (int r = 0; r < size.roundRobins; ++r)
        {
            const auto capture = captureInCellLocked (v, r);
            if (capture == nullptr)
                continue;
            ventora::ExportCell cell;
            cell.audio = std::shared_ptr<const juce::AudioBuffer<float>> (capture, &capture->audio);
            cell.peak = capture->peak;
            cell.sampleRate = capture->sampleRate > 0.0 ? capture->sampleRate : currentSampleRate.load();
            cell.velocityIndex = v;
            cell.roundRobinIndex = r;
            cells.push_back (std::move (cell));
        }
    }
    return cells;
}

bool OstrelautosamplerAudioProcessor::exportSamplesToFolder (const juce::File& folder, const juce::String& baseName, juce::String& message)
{
    const auto result = exportSamples (folder, baseName);
    message = result.message;
    return result.everythingWritten();
}

ventora::ExportResult OstrelautosamplerAudioProcessor::exportSamples (const juce::File& folder, const juce::String& baseName,
                                                                      const ventora::ExportOptions& options)
{
    if (isInstrumentMode())
        return take.saveKeyed (folder, baseName, options);

    // References to the stored audio are taken under the lock; it is written without it.
    std::vector<ventora::ExportCell> cells;
    std::uint64_t generation = 0;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        generation = gridGeneration;
        cells = occupiedCellsLocked();
    }

    auto result = ventora::writeExport (folder, baseName, cells, options);

    if (result.folderUsable && result.cellsWritten == result.cellsTotal) // every capture is on disk
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        if (gridGeneration == generation)
        {
            savedGridGeneration = generation;
            savedCellCount = (int) cells.size();
        }
    }
    journalSave (folder, result);
    return result;
}

// The journal retires a take only once the files of the save that wrote all of it are on disk;
// its thread syncs them, so the save does not wait for the disk.
void OstrelautosamplerAudioProcessor::journalSave (const juce::File& folder, const ventora::ExportResult& result)
{
    const std::lock_guard<std::mutex> lock (sampleLock);
    const bool allSaved = gridGeneration == savedGridGeneration && (int) captures.size() <= savedCellCount;
    if (result.everythingWritten() && allSaved)
        take.addSaveLocked (folder, result.written);
}

juce::StringArray OstrelautosamplerAudioProcessor::exportFileNames (const juce::String& baseName, const ventora::ExportOptions& options) const
{
    if (isInstrumentMode())
        return take.keyedFileNames (baseName, options);
    std::vector<ventora::ExportCell> cells;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        cells = occupiedCellsLocked();
    }
    return ventora::exportFileNames (baseName, cells, options);
}

int OstrelautosamplerAudioProcessor::getUnsavedCaptureCount() const
{
    // A run's captures and the live take are kept apart, so a quit counts both.
    const int keyedUnsaved = take.getUnsavedKeyedCount();
    const std::lock_guard<std::mutex> lock (sampleLock);
    const int stored = (int) captures.size();
    if (gridGeneration != savedGridGeneration)
        return keyedUnsaved + stored;
    return keyedUnsaved + std::max (0, stored - savedCellCount);
}

//==============================================================================
// Journal

void OstrelautosamplerAudioProcessor::flushJournal()
{
    waitForPendingCaptures();
    take.flush();
}

// A journal starts with the live take as the store holds it: the grid, the retrigger time,
// what CLEAR took for UNDO, and the captures.
void OstrelautosamplerAudioProcessor::writeLiveTakeLocked (ventora::CaptureJournal& j) const
{
    const auto size = getGridSize();
    j.addEvent (ventora::gridEvent (size.velocityLayers, size.roundRobins));
    j.addEvent (ventora::retriggerEvent (retriggerMs.load()));
    for (const auto& c : clearedCaptures)
        journalCapture (j, c);
    if (! clearedCaptures.empty())
        j.addEvent ("CLEAR");
    for (const auto& c : captures)
        journalCapture (j, c);
}

// The journal keeps a reference to the stored audio, never a copy.
void OstrelautosamplerAudioProcessor::journalCapture (ventora::CaptureJournal& j, const std::shared_ptr<const CapturedSample>& c)
{
    j.addCapture (std::shared_ptr<const juce::AudioBuffer<float>> (c, &c->audio),
                  { {}, c->sequence, c->peak, c->rms, c->sampleRate, c->audio.getNumChannels(), c->audio.getNumSamples() },
                  c->file);
}

namespace
{
std::vector<std::shared_ptr<const OstrelautosamplerAudioProcessor::CapturedSample>>
    samplesOf (std::vector<ventora::RestoredCapture>& restored, const juce::File& folder)
{
    std::vector<std::shared_ptr<const OstrelautosamplerAudioProcessor::CapturedSample>> samples;
    samples.reserve ((size_t) OstrelautosamplerAudioProcessor::maxCaptures);
    for (auto& c : restored)
    {
        auto entry = std::make_shared<OstrelautosamplerAudioProcessor::CapturedSample>();
        entry->audio = std::move (c.audio);
        entry->peak = c.info.peak;
        entry->rms = c.info.rms;
        entry->sampleRate = c.info.sampleRate;
        entry->sequence = c.info.sequence;
        entry->file = folder.getChildFile (c.info.fileName);
        samples.push_back (std::move (entry));
    }
    restored.clear();
    return samples;
}
} // namespace

// A restore replaces the take a run plays into: the run stops first (the audio thread lets its
// note go, with all-notes-off, at its next block), and whatever it still captures is dropped.
void OstrelautosamplerAudioProcessor::stopNoteRunForRestore()
{
    if (! noteRun.isRunning())
        return;
    take.supersedeRunsUpTo (noteRun.getRunNumber());
    noteRun.cancel();
}

juce::StringArray OstrelautosamplerAudioProcessor::restoreSession (const juce::File& sessionFolder, bool adopt)
{
    return applyRestoredSession (ventora::readSession (sessionFolder), sessionFolder, adopt);
}

void OstrelautosamplerAudioProcessor::restoreSessionInBackground (const juce::File& sessionFolder, bool adopt,
                                                                  std::function<void (const juce::StringArray&)> done)
{
    sessionLoader.load (sessionFolder, [this, sessionFolder, adopt, done = std::move (done)] (ventora::RestoredSession&& session)
    {
        const auto problems = applyRestoredSession (std::move (session), sessionFolder, adopt);
        if (done)
            done (problems);
    });
}

juce::StringArray OstrelautosamplerAudioProcessor::applyRestoredSession (ventora::RestoredSession session,
                                                                         const juce::File& sessionFolder, bool adopt)
{
    stopNoteRunForRestore();
    auto restored = samplesOf (session.captures, sessionFolder);
    auto restoredCleared = samplesOf (session.cleared, sessionFolder);
    std::vector<std::shared_ptr<const CapturedSample>> released, releasedCleared;
    // A damaged index is cut back to its last good line when adopted, so only a missing take
    // makes the journal disagree with memory.
    const bool intact = restored.size() == session.model.captures.size()
                        && session.notes.size() == session.model.notes.size()
                        && restoredCleared.size() == session.model.cleared.size()
                        && session.clearedNotes.size() == session.model.clearedNotes.size();
    const auto& model = session.model;
    ventora::TakeSession::RestoreHandOver handOver;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        const int count = (int) restored.size();
        lastClearEpoch = updateLedger ([&] (Ledger& l)
        {
            ++l.epoch;
            l.count = count;
            l.columns = model.columns;
            l.rows = model.rows;
        }).epoch;
        released.swap (captures);
        releasedCleared.swap (clearedCaptures);
        captures.swap (restored);
        clearedCaptures.swap (restoredCleared);
        clearedSequence = model.clearedSequence;
        nextCaptureSequence = model.nextSequence;
        rebuildMatrixLocked();
        ++gridGeneration;
        if (model.savedEverything && intact)
        {
            savedGridGeneration = gridGeneration;
            savedCellCount = (int) captures.size();
        }

        handOver = take.restoreLocked (session, sessionFolder, adopt, intact, captures.empty());
        liveTakeSorted = model.hasRun && model.run.sorted;
    }
    applyRetriggerMs (model.retriggerMs);
    if (isGridFull())
        listening = false;
    ventora::TakeSession::finishRestore (handOver, sessionFolder, adopt);
    return session.problems;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OstrelautosamplerAudioProcessor();
}
