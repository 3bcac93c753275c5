#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <limits>

namespace
{
constexpr float onsetLevel = 0.02f;
constexpr float gapLevel = 0.012f;
constexpr float silenceLevel = 0.0032f;
constexpr float riseMargin = 0.006f;
constexpr float riseRatio = 1.35f;

constexpr float silenceFloor = 0.000001f;
constexpr float minimumPeak = 0.006f;

constexpr int defaultRetriggerMs = 70;
constexpr double fallbackSampleRate = 44100.0;
// Above this the derived lengths would overflow; no real device runs that fast.
constexpr double maxSampleRate = 1.0e6;

// NaN and infinite input is recorded and measured as silence, so captures stay finite.
inline float finiteOrZero (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

const char* const stateTag = "OSTREL_AUTOSAMPLER_STATE";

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
OstrelautosamplerAudioProcessor::OstrelautosamplerAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    captures.reserve ((size_t) maxCaptures);
    std::fill (std::begin (matrix), std::end (matrix), -1);
}

OstrelautosamplerAudioProcessor::~OstrelautosamplerAudioProcessor() = default;

const juce::String OstrelautosamplerAudioProcessor::getName() const { return "Ventora Sampler"; }
double OstrelautosamplerAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool OstrelautosamplerAudioProcessor::acceptsMidi() const { return false; }
bool OstrelautosamplerAudioProcessor::producesMidi() const { return false; }
bool OstrelautosamplerAudioProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* OstrelautosamplerAudioProcessor::createEditor() { return new OstrelautosamplerAudioProcessorEditor (*this); }
bool OstrelautosamplerAudioProcessor::hasEditor() const { return true; }
int OstrelautosamplerAudioProcessor::getNumPrograms() { return 1; }
int OstrelautosamplerAudioProcessor::getCurrentProgram() { return 0; }
void OstrelautosamplerAudioProcessor::setCurrentProgram (int) {}
const juce::String OstrelautosamplerAudioProcessor::getProgramName (int) { return {}; }
void OstrelautosamplerAudioProcessor::changeProgramName (int, const juce::String&) {}

bool OstrelautosamplerAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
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
    preRollLength = samplesForSeconds (0.005, sr);
    silenceHoldLength = samplesForSeconds (0.35, sr);
    minimumCaptureLength = samplesForSeconds (0.03, sr);
    retriggerSamples = samplesForSeconds (juce::jlimit (minRetriggerMs, maxRetriggerMs, retriggerMs.load()) / 1000.0, sr);
    gapLength = samplesForSeconds (0.01, sr);
    splitWindowLength = samplesForSeconds (0.012, sr);
    envelopeDecay = (float) std::exp (-1.0 / (0.012 * sr));

    shapeAndZero (captureBuffer, captureChannels, captureCapacity);
    shapeAndZero (preRollBuffer, captureChannels, preRollLength);
    shapeAndZero (carryBuffer, captureChannels, splitWindowLength);
    captureBufferDirtyLength = 0;

    appliedResetEpoch = detectorResetEpoch.load();
    resetDetectorState();
}

void OstrelautosamplerAudioProcessor::releaseResources()
{
    resetDetectorState();
}

OstrelautosamplerAudioProcessor::DerivedLengths OstrelautosamplerAudioProcessor::getDerivedLengths() const noexcept
{
    return { captureChannels, captureCapacity, preRollLength, silenceHoldLength,
             minimumCaptureLength, gapLength, splitWindowLength, envelopeDecay };
}

//==============================================================================
void OstrelautosamplerAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int numInputs = std::min (getTotalNumInputChannels(), buffer.getNumChannels());
    const int numOutputs = std::min (getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int ch = numInputs; ch < numOutputs; ++ch)
        buffer.clear (ch, 0, numSamples);

    applyPendingDetectorReset();

    if (listening.load())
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

float OstrelautosamplerAudioProcessor::inputMagnitude (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples) noexcept
{
    float peak = 0.0f;
    for (int ch = 0; ch < numInputChannels && numSamples > 0; ++ch)
        peak = std::max (peak, buffer.getMagnitude (ch, 0, numSamples));
    if (std::isfinite (peak))
        return peak;

    // Rare: some sample is NaN or infinite, so measure the finite ones only.
    peak = 0.0f;
    for (int ch = 0; ch < numInputChannels; ++ch)
        for (int t = 0; t < numSamples; ++t)
            peak = std::max (peak, std::abs (finiteOrZero (buffer.getSample (ch, t))));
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
    detectorResetEpoch.fetch_add (1);
}

void OstrelautosamplerAudioProcessor::applyPendingDetectorReset()
{
    const auto epoch = detectorResetEpoch.load();
    if (epoch != appliedResetEpoch)
    {
        appliedResetEpoch = epoch;
        resetDetectorState();
    }
}

void OstrelautosamplerAudioProcessor::clearCaptureBuffer()
{
    // Only the samples written since the last clear can be non-zero.
    const int n = std::min (captureBufferDirtyLength, captureBuffer.getNumSamples());
    if (n > 0)
        captureBuffer.clear (0, n);
    captureBufferDirtyLength = 0;
}

void OstrelautosamplerAudioProcessor::resetDetectorState()
{
    capturing = false;
    capturePosition = 0;
    preRollWriteIndex = 0;
    quietRunLength = 0;
    lowRunLength = 0;
    envelope = 0.0f;

    clearCaptureBuffer();
    preRollBuffer.clear();
    carryBuffer.clear();
}

void OstrelautosamplerAudioProcessor::runDetector (const juce::AudioBuffer<float>& buffer, int numInputChannels, int numSamples)
{
    if (numInputChannels <= 0 || numSamples <= 0)
        return;

    float blockPeak = 0.0f;

    for (int t = 0; t < numSamples; ++t)
    {
        float level = 0.0f;
        for (int ch = 0; ch < numInputChannels; ++ch)
            level = std::max (level, std::abs (finiteOrZero (buffer.getSample (ch, t))));
        blockPeak = std::max (blockPeak, level);

        if (capturing)
        {
            if (capturePosition >= retriggerSamples.load())
            {
                const bool gapFired = lowRunLength >= gapLength && level >= onsetLevel;
                const bool riseFired = level - envelope >= riseMargin
                                       && level >= std::max (envelope * riseRatio, onsetLevel);
                if (gapFired || riseFired)
                {
                    performRetrigger (buffer, numInputChannels, t, level);
                    continue;
                }
            }
            appendFrame (buffer, numInputChannels, t, level);
        }
        else if (level >= onsetLevel && ! gridFull.load())
        {
            beginCapture (-1);
            appendFrame (buffer, numInputChannels, t, level);
        }
        else
        {
            writePreRollFrame (buffer, numInputChannels, t);
        }
    }

    raiseInputPeak (blockPeak);
}

void OstrelautosamplerAudioProcessor::writePreRollFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t)
{
    if (preRollLength < 1 || preRollBuffer.getNumSamples() < 1)
        return;

    for (int ch = 0; ch < captureChannels; ++ch)
        preRollBuffer.setSample (ch, preRollWriteIndex, ch < numInputChannels ? finiteOrZero (buffer.getSample (ch, t)) : 0.0f);

    preRollWriteIndex = (preRollWriteIndex + 1) % preRollLength;
}

void OstrelautosamplerAudioProcessor::appendFrame (const juce::AudioBuffer<float>& buffer, int numInputChannels, int t, float level)
{
    if (capturePosition >= captureCapacity)
    {
        finishCapture (-1);
        return;
    }

    for (int ch = 0; ch < captureChannels; ++ch)
        captureBuffer.setSample (ch, capturePosition, ch < numInputChannels ? finiteOrZero (buffer.getSample (ch, t)) : 0.0f);

    const int p = capturePosition;
    capturePosition = p + 1;
    captureBufferDirtyLength = std::max (captureBufferDirtyLength, capturePosition);

    lowRunLength = level < gapLevel ? lowRunLength + 1 : 0;
    envelope = std::max (envelope * envelopeDecay, level);
    quietRunLength = (level < silenceLevel && p >= minimumCaptureLength) ? quietRunLength + 1 : 0;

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
            const float* data = captureBuffer.getReadPointer (ch);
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
        carryBuffer.copyFrom (ch, 0, captureBuffer, ch, split, carryLength);

    finishCapture (split);

    if (! gridFull.load() && listening.load())
    {
        beginCapture (0);
        const int n = std::min ({ captureBuffer.getNumSamples(), carryBuffer.getNumSamples(), carryLength });
        if (n >= 1)
        {
            for (int ch = 0; ch < captureChannels; ++ch)
                captureBuffer.copyFrom (ch, 0, carryBuffer, ch, 0, n);
            capturePosition = n;
            captureBufferDirtyLength = std::max (captureBufferDirtyLength, n);
        }
        appendFrame (buffer, numInputChannels, t, level);
    }
}

//==============================================================================
// Capture recorder

void OstrelautosamplerAudioProcessor::beginCapture (int preRollSamples)
{
    capturing = true;
    capturePosition = 0;
    quietRunLength = 0;
    lowRunLength = 0;
    envelope = 0.0f;
    captureEpoch = appliedResetEpoch;

    if (captureBuffer.getNumChannels() != captureChannels || captureBuffer.getNumSamples() != captureCapacity)
    {
        captureBuffer.setSize (captureChannels, captureCapacity, false, true, true);
        captureBufferDirtyLength = captureCapacity;
    }
    clearCaptureBuffer();

    const int n = preRollSamples < 0 ? preRollLength : preRollSamples;
    const int count = std::min ({ captureBuffer.getNumSamples(), preRollLength, n });
    if (count > 0)
    {
        const int ringLength = std::max (1, preRollLength);
        for (int ch = 0; ch < captureChannels; ++ch)
        {
            const float* ring = preRollBuffer.getReadPointer (ch);
            float* dest = captureBuffer.getWritePointer (ch);
            for (int j = 0; j < count; ++j)
                dest[j] = ring[(preRollWriteIndex + j) % ringLength];
        }
        capturePosition = count;
        captureBufferDirtyLength = std::max (captureBufferDirtyLength, count);
    }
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

    if (length <= minimumCaptureLength)
        return;

    // The trim reads captureBuffer in place: nothing writes it until the next capture begins.
    const int numChannels = captureChannels;
    auto frameLevel = [this, numChannels] (int i)
    {
        float level = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
            level = std::max (level, std::abs (captureBuffer.getSample (ch, i)));
        return level;
    };

    float loudest = 0.0f;
    for (int ch = 0; ch < numChannels; ++ch)
        loudest = std::max (loudest, captureBuffer.getMagnitude (ch, 0, length));
    if (! (loudest > silenceFloor))
        return;

    const double sr = currentSampleRate.load();
    const float onsetThreshold = std::max (0.018f * loudest, 0.0018f);
    const float endThreshold = std::max (0.006f * loudest, 0.001f);

    int onset = 0;
    while (onset < length - 1 && frameLevel (onset) < onsetThreshold)
        ++onset;

    int last = onset;
    for (int k = length - 1; k > onset; --k)
    {
        if (frameLevel (k) >= endThreshold)
        {
            last = k;
            break;
        }
    }

    const int leadIn = roundToNearestEven (0.004 * sr);
    const int tail = roundToNearestEven (0.08 * sr);
    const int endIndex = std::min (last + tail, length - 1);
    const int startIndex = std::max (0, onset - leadIn);
    const int trimmedLength = endIndex - startIndex + 1;

    CapturedSample entry;
    try
    {
        entry.audio.setSize (numChannels, trimmedLength, false, false, false);
    }
    catch (const std::bad_alloc&)
    {
        return; // nothing can be stored; the detector stays armed
    }

    for (int ch = 0; ch < numChannels; ++ch)
        entry.audio.copyFrom (ch, 0, captureBuffer, ch, startIndex, trimmedLength);

    int fadeLength = roundToNearestEven (0.002 * sr);
    if (fadeLength <= 0)
        fadeLength = 1;
    fadeLength = std::min (fadeLength, trimmedLength);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* data = entry.audio.getWritePointer (ch);
        for (int i = trimmedLength - fadeLength; i < trimmedLength; ++i)
        {
            const float gain = fadeLength < 2 ? 0.0f
                                              : (float) (trimmedLength - 1 - i) / (float) (fadeLength - 1);
            data[i] *= gain;
        }
    }

    float peak = 0.0f;
    double sumOfSquares = 0.0;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        const float* data = entry.audio.getReadPointer (ch);
        for (int i = 0; i < trimmedLength; ++i)
        {
            peak = std::max (peak, std::abs (data[i]));
            sumOfSquares += (double) data[i] * (double) data[i];
        }
    }

    if (peak < minimumPeak)
        return;

    entry.peak = peak;
    entry.rms = (float) std::sqrt (sumOfSquares / ((double) numChannels * (double) trimmedLength));
    entry.sampleRate = sr;

    const std::lock_guard<std::mutex> lock (sampleLock);
    // A reset asked for while this capture ran (stop, clear) means it must not be kept.
    if (captureEpoch != detectorResetEpoch.load())
        return;
    addCaptureLocked (std::move (entry));
}

//==============================================================================
// Sample store and matrix

void OstrelautosamplerAudioProcessor::addCaptureLocked (CapturedSample&& entry)
{
    if ((int) captures.size() >= maxCaptures)
    {
        gridFull = true;
        listening = false;
        return;
    }

    entry.sequence = nextCaptureSequence++;
    captures.push_back (std::move (entry));
    rebuildMatrixLocked();
    updateGridFullLocked();
}

void OstrelautosamplerAudioProcessor::rebuildMatrixLocked()
{
    ++gridGeneration;
    std::fill (std::begin (matrix), std::end (matrix), -1);

    const int n = (int) captures.size();
    if (n == 0)
        return;

    // Stable insertion sort of at most 60 indices: no allocation on the audio thread.
    std::array<int, maxCaptures> order {};
    for (int i = 0; i < n; ++i)
    {
        int j = i;
        const auto& s = captures[(size_t) i];
        const float score = loudnessScore (s);
        while (j > 0)
        {
            const auto& prev = captures[(size_t) order[(size_t) (j - 1)]];
            const float prevScore = loudnessScore (prev);
            const bool goesBefore = score < prevScore || (! (prevScore < score) && s.sequence < prev.sequence);
            if (! goesBefore)
                break;
            order[(size_t) j] = order[(size_t) (j - 1)];
            --j;
        }
        order[(size_t) j] = i;
    }

    const int columns = velocityLayers.load();
    const int rows = roundRobins.load();
    const int m = std::min (columns * rows, n);
    for (int i = 0; i < m; ++i)
    {
        const int c = i / rows;
        const int r = i % rows;
        if (c < columns)
            matrix[c + r * maxVelocityLayers] = order[(size_t) i];
    }
}

void OstrelautosamplerAudioProcessor::updateGridFullLocked()
{
    int occupied = 0;
    for (int entry : matrix)
        if (entry >= 0)
            ++occupied;

    gridFull = occupied >= velocityLayers.load() * roundRobins.load();
    stopListeningIfGridFull();
}

void OstrelautosamplerAudioProcessor::stopListeningIfGridFull()
{
    if (gridFull.load())
        listening = false;
}

bool OstrelautosamplerAudioProcessor::isValidCaptureIndexLocked (int index) const noexcept
{
    return index >= 0 && index < (int) captures.size();
}

void OstrelautosamplerAudioProcessor::setMatrixDimensions (int newVelocityLayers, int newRoundRobins)
{
    velocityLayers = juce::jlimit (1, maxVelocityLayers, newVelocityLayers);
    roundRobins = juce::jlimit (1, maxRoundRobins, newRoundRobins);

    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        // A size that deals the same grid (a stepper at its end) leaves saved captures saved.
        const auto generationBefore = gridGeneration;
        int dealtBefore[matrixSize];
        std::copy (std::begin (matrix), std::end (matrix), dealtBefore);
        rebuildMatrixLocked();
        if (std::equal (std::begin (matrix), std::end (matrix), dealtBefore))
            gridGeneration = generationBefore;
        updateGridFullLocked();
    }
    stopListeningIfGridFull();
}

void OstrelautosamplerAudioProcessor::clearAllCaptures()
{
    std::vector<CapturedSample> released;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        requestDetectorReset();
        released.swap (captures);
        captures.reserve ((size_t) maxCaptures);
        std::fill (std::begin (matrix), std::end (matrix), -1);
        nextCaptureSequence = 0;
        ++gridGeneration;
    }

    juce::AudioBuffer<float> oldPreview;
    {
        const std::lock_guard<std::mutex> lock (previewLock);
        std::swap (oldPreview, previewBuffer);
        previewPosition = -1;
    }

    gridFull = false;
}

void OstrelautosamplerAudioProcessor::setListening (bool shouldListen)
{
    if (shouldListen)
    {
        listening = ! gridFull.load();
        if (gridFull.load())
            requestDetectorReset();
    }
    else
    {
        listening = false;
        requestDetectorReset();
    }
}

void OstrelautosamplerAudioProcessor::setRetriggerMs (int ms)
{
    const int clamped = juce::jlimit (minRetriggerMs, maxRetriggerMs, ms);
    retriggerMs = clamped;
    retriggerSamples = samplesForSeconds (clamped / 1000.0, currentSampleRate.load());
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
    const std::lock_guard<std::mutex> lock (sampleLock);
    if (! isValidCaptureIndexLocked (captureIndex))
        return false;
    const auto& s = captures[(size_t) captureIndex];
    info = { s.peak, s.rms, s.audio.getNumChannels(), s.audio.getNumSamples(), s.sampleRate, s.sequence };
    return true;
}

bool OstrelautosamplerAudioProcessor::copyCapture (int captureIndex, CapturedSample& copy) const
{
    const std::lock_guard<std::mutex> lock (sampleLock);
    if (! isValidCaptureIndexLocked (captureIndex))
        return false;
    const auto& s = captures[(size_t) captureIndex];
    copy.audio.makeCopyOf (s.audio);
    copy.peak = s.peak;
    copy.rms = s.rms;
    copy.sampleRate = s.sampleRate;
    copy.sequence = s.sequence;
    return true;
}

//==============================================================================
// Cell preview

bool OstrelautosamplerAudioProcessor::startCellPreview (int column, int row)
{
    juce::AudioBuffer<float> copy;
    bool found = false;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        if (column >= 0 && row >= 0 && column < maxVelocityLayers && row < maxRoundRobins)
        {
            const int index = matrix[column + row * maxVelocityLayers];
            if (isValidCaptureIndexLocked (index))
            {
                copy.makeCopyOf (captures[(size_t) index].audio);
                found = true;
            }
        }
    }

    if (! found)
        return false;

    if (copy.getNumSamples() >= 1)
    {
        {
            const std::lock_guard<std::mutex> lock (previewLock);
            std::swap (copy, previewBuffer);
            previewPosition = 0;
        }
        // `copy` now holds the previous preview and is released here, outside the lock.
    }
    return true;
}

OstrelautosamplerAudioProcessor::PreviewState OstrelautosamplerAudioProcessor::getPreviewState()
{
    const std::lock_guard<std::mutex> lock (previewLock);
    return { previewPosition, previewBuffer.getNumChannels(), previewBuffer.getNumSamples() };
}

void OstrelautosamplerAudioProcessor::mixPreview (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const std::lock_guard<std::mutex> lock (previewLock);

    const int length = previewBuffer.getNumSamples();
    if (previewPosition < 0 || length < 1 || numSamples < 1)
        return;

    const int outChannels = std::min (buffer.getNumChannels(), std::max (1, getTotalNumOutputChannels()));
    const int previewChannels = previewBuffer.getNumChannels();

    for (int k = 0; k < numSamples; ++k)
    {
        if (previewPosition >= length)
        {
            previewPosition = -1;
            break;
        }
        for (int ch = 0; ch < outChannels; ++ch)
            buffer.addSample (ch, k, previewGain * previewBuffer.getSample (std::min (ch, previewChannels - 1), previewPosition));
        ++previewPosition;
    }
}

//==============================================================================
// Plug-in state

void OstrelautosamplerAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement state (stateTag);
    state.setAttribute ("columns", velocityLayers.load());
    state.setAttribute ("rows", roundRobins.load());
    state.setAttribute ("retriggerMs", retriggerMs.load());
    destData.reset();
    copyXmlToBinary (state, destData);
}

bool OstrelautosamplerAudioProcessor::isWellFormedUtf8 (const char* text, int numBytes) noexcept
{
    for (int i = 0; i < numBytes;)
    {
        const auto lead = (uint8_t) text[i];
        if (lead == 0)
            return true; // the text ends here
        const int extra = lead < 0x80 ? 0 : lead >= 0xc2 && lead <= 0xdf ? 1 : lead >= 0xe0 && lead <= 0xef ? 2
                        : lead >= 0xf0 && lead <= 0xf4 ? 3 : -1;
        if (extra < 0 || i + extra >= numBytes)
            return false;
        for (int k = 1; k <= extra; ++k)
            if ((((uint8_t) text[i + k]) & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

namespace
{
// The framework decodes the blob's text without checking it: a malformed UTF-8 sequence makes
// its parser read past the end of the text, and malformed entity references or processing
// instructions inside the element can make it loop forever. Our blob is a declaration and one
// plain element, so text with any other markup of those kinds is refused before decoding.
bool hasOnlyPlainMarkup (std::string_view text)
{
    const auto start = text.find_first_not_of (" \t\r\n");
    if (start != std::string_view::npos && text.compare (start, 2, "<?") == 0)
    {
        const auto declarationEnd = text.find ("?>", start + 2);
        if (declarationEnd == std::string_view::npos)
            return false;
        text.remove_prefix (declarationEnd + 2);
    }
    return text.find ('&') == std::string_view::npos && text.find ("<?") == std::string_view::npos
           && text.find ("<!") == std::string_view::npos;
}
} // namespace

bool OstrelautosamplerAudioProcessor::isSafeToDecode (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return true; // the framework refuses these by itself
    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (storedLength <= 0)
        return true;
    const auto* text = static_cast<const char*> (data) + 8;
    const int length = std::min (sizeInBytes - 8, storedLength);
    return isWellFormedUtf8 (text, length)
           && hasOnlyPlainMarkup (std::string_view (text, strnlen (text, (size_t) length)));
}

void OstrelautosamplerAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (! isSafeToDecode (data, sizeInBytes))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (stateTag))
        return;

    // The same steps as the steppers take: clamp, re-deal, check the grid is full.
    setMatrixDimensions (xml->getIntAttribute ("columns", maxVelocityLayers),
                         xml->getIntAttribute ("rows", maxRoundRobins));
    setRetriggerMs (xml->getIntAttribute ("retriggerMs", defaultRetriggerMs));
}

//==============================================================================
// WAV export: the cells are collected here under the lock; SampleExport writes them.

juce::String OstrelautosamplerAudioProcessor::exportFileName (const juce::String& base, int velocityIndex, int roundRobinIndex)
{
    return ventora::exportFileName (base, velocityIndex, roundRobinIndex);
}

juce::String OstrelautosamplerAudioProcessor::exportBaseName (const juce::String& baseName)
{
    return ventora::exportBaseName (baseName);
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
    std::vector<ventora::ExportCell> cells;
    std::uint64_t generation = 0;
    {
        const std::lock_guard<std::mutex> lock (sampleLock);
        generation = gridGeneration;
        const int columns = velocityLayers.load();
        const int rows = roundRobins.load();
        for (int v = 0; v < columns; ++v)
        {
            for (int r = 0; r < rows; ++r)
            {
                const int index = matrix[r * maxVelocityLayers + v];
                if (! isValidCaptureIndexLocked (index))
                    continue;
                const auto& capture = captures[(size_t) index];
                ventora::ExportCell cell;
                cell.audio = std::make_shared<const juce::AudioBuffer<float>> (capture.audio);
                cell.sampleRate = capture.sampleRate > 0.0 ? capture.sampleRate : currentSampleRate.load();
                cell.velocityIndex = v;
                cell.roundRobinIndex = r;
                cells.push_back (std::move (cell));
            }
        }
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
    return result;
}

juce::StringArray OstrelautosamplerAudioProcessor::exportFileNames (const juce::String& baseName, const ventora::ExportOptions& options) const
{
    std::vector<ventora::ExportCell> cells;
    const auto matrixNow = getMatrixSnapshot();
    for (int v = 0; v < velocityLayers.load(); ++v)
        for (int r = 0; r < roundRobins.load(); ++r)
            if (matrixNow[(size_t) (r * maxVelocityLayers + v)] >= 0)
                cells.push_back ({ nullptr, 0.0, v, r });
    return ventora::exportFileNames (baseName, cells, options);
}

int OstrelautosamplerAudioProcessor::getUnsavedCaptureCount() const
{
    const std::lock_guard<std::mutex> lock (sampleLock);
    const int stored = (int) captures.size();
    if (gridGeneration != savedGridGeneration)
        return stored;
    return std::max (0, stored - savedCellCount);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new OstrelautosamplerAudioProcessor();
}
