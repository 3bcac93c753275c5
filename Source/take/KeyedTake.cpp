#include "take/KeyedTake.h"
#include "take/CaptureJournal.h"

#include <algorithm>
#include <cmath>

namespace ventora
{
namespace
{
float rmsOf (const juce::AudioBuffer<float>& audio)
{
    double sum = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            sum += (double) audio.getSample (ch, i) * audio.getSample (ch, i);
    const auto n = (double) audio.getNumChannels() * audio.getNumSamples();
    return n > 0 ? (float) std::sqrt (sum / n) : 0.0f;
}

// The live grid's measure of loudness.
float loudness (const KeyedCapture& c) { return 0.72f * c.peak + 0.28f * c.rms; }
} // namespace

void KeyedTake::startRun (const RunSettings& runSettings, const RoomFloor& measured)
{
    const std::lock_guard<std::mutex> guard (lock);
    settings = runSettings;
    room = measured;
    runStarted = true;
    sorted = false;
    byKey.clear();
    cleared.clear();
}

KeyedCapture KeyedTake::add (RunCapture&& capture)
{
    KeyedCapture c;
    c.note = capture.note;
    c.noteIndex = capture.noteIndex;
    c.peak = capture.peak;
    c.rms = rmsOf (capture.audio);
    c.sampleRate = capture.sampleRate;
    c.numChannels = capture.audio.getNumChannels();
    c.numSamples = capture.audio.getNumSamples();
    c.loop = capture.loop;
    c.audio = std::make_shared<const juce::AudioBuffer<float>> (std::move (capture.audio));
    const std::lock_guard<std::mutex> guard (lock);
    cleared.clear(); // a new capture ends what CLEAR could give back
    byKey[c.note.key].push_back (c);
    return c;
}

void KeyedTake::keepOnDisk (const juce::AudioBuffer<float>* audio, const juce::File& previousFile, const juce::File& file)
{
    std::shared_ptr<const juce::AudioBuffer<float>> released; // freed outside the lock
    const std::lock_guard<std::mutex> guard (lock);
    for (auto* captures : { &byKey, &cleared })
        for (auto& entry : *captures)
            for (auto& c : entry.second)
                if (audio != nullptr ? c.audio.get() == audio : (c.audio == nullptr && c.file == previousFile))
                {
                    released.swap (c.audio);
                    c.file = file;
                    return;
                }
}

void KeyedTake::restore (const RunSettings& runSettings, const RoomFloor& measured, std::vector<KeyedCapture> restored,
                         std::vector<KeyedCapture> restoredCleared)
{
    const std::lock_guard<std::mutex> guard (lock);
    settings = runSettings;
    room = measured;
    runStarted = true;
    sorted = false;
    byKey.clear();
    cleared.clear();
    for (auto& c : restored)
        byKey[c.note.key].push_back (std::move (c));
    for (auto& c : restoredCleared)
        cleared[c.note.key].push_back (std::move (c));
}

void KeyedTake::reset()
{
    const std::lock_guard<std::mutex> guard (lock);
    resetLocked (false, false);
}

void KeyedTake::resetLocked (bool started, bool sortedTake)
{
    settings = {};
    room = {};
    runStarted = started;
    sorted = sortedTake;
    byKey.clear();
    cleared.clear();
    moves.clear();
    clearedMoves.clear();
    sortedKeys = {};
}

void KeyedTake::clear()
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    if (byKey.empty())
    {
        cleared.clear();
        clearedMoves.clear();
    }
    else
    {
        cleared.swap (byKey);
        clearedMoves.swap (moves);
    }
    byKey.clear();
    moves.clear();
    if (sorted)
        regroupLocked();
}

bool KeyedTake::canUndoClear() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return byKey.empty() && ! cleared.empty();
}

bool KeyedTake::undoClear()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! byKey.empty() || cleared.empty())
        return false;
    byKey.swap (cleared);
    moves.swap (clearedMoves);
    if (sorted)
        regroupLocked();
    return true;
}

bool KeyedTake::hasRun() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return runStarted;
}

RunSettings KeyedTake::getSettings() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return settings;
}

RoomFloor KeyedTake::getRoom() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return room;
}

namespace
{
std::vector<KeyedCapture> inRunOrder (const std::map<int, std::vector<KeyedCapture>>& byKey)
{
    std::vector<KeyedCapture> all;
    for (const auto& entry : byKey)
        all.insert (all.end(), entry.second.begin(), entry.second.end());
    std::sort (all.begin(), all.end(), [] (const KeyedCapture& a, const KeyedCapture& b) { return a.noteIndex < b.noteIndex; });
    return all;
}
} // namespace

std::vector<KeyedCapture> KeyedTake::captures() const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    return inRunOrder (byKey);
}

std::vector<KeyedCapture> KeyedTake::clearedCaptures() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return inRunOrder (cleared);
}

std::shared_ptr<const juce::AudioBuffer<float>> KeyedTake::audioOf (const KeyedCapture& c, juce::String& error)
{
    if (c.audio != nullptr)
        return c.audio;
    if (c.file == juce::File())
    {
        error = "no audio";
        return nullptr;
    }
    auto audio = std::make_shared<juce::AudioBuffer<float>>();
    error = readTakeFile (c.file, { c.file.getFileName(), c.noteIndex, c.peak, c.rms, c.sampleRate, c.numChannels, c.numSamples }, *audio);
    if (error.isNotEmpty())
    {
        error = c.file.getFileName() + ": " + error;
        return nullptr;
    }
    return audio;
}

int KeyedTake::size() const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    int n = 0;
    for (const auto& entry : byKey)
        n += (int) entry.second.size();
    return n;
}

int KeyedTake::countAt (int key) const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    const auto found = byKey.find (key);
    return found == byKey.end() ? 0 : (int) found->second.size();
}

std::vector<int> KeyedTake::keys() const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    std::vector<int> keys;
    for (const auto& entry : byKey)
        keys.push_back (entry.first);
    return keys;
}

std::vector<int> KeyedTake::velocitiesSent() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return settings.velocities;
}

KeyGrid KeyedTake::gridOf (int key) const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    return dealLocked (key);
}

KeyGrid KeyedTake::dealLocked (int key) const
{
    if (sorted)
        return dealByLoudnessLocked (key);
    KeyGrid grid;
    grid.key = key;
    grid.layers = (int) settings.velocities.size();
    grid.roundRobins = settings.roundRobins;
    grid.cells.resize ((size_t) (grid.layers * grid.roundRobins));
    const auto found = byKey.find (key);
    if (found == byKey.end())
        return grid;

    const auto& played = found->second;
    for (const auto& c : played)
    {
        if (c.note.layer < 0 || c.note.layer >= grid.layers || c.note.roundRobin < 0 || c.note.roundRobin >= grid.roundRobins)
            continue;
        auto& cell = grid.cells[(size_t) (c.note.layer + c.note.roundRobin * grid.layers)];
        if (cell.isEmpty() || c.noteIndex > cell.noteIndex) // the latest take of a note wins
            cell = c;
    }
    // Loudness should follow velocity; where it does not, the grid warns.
    for (const auto& soft : played)
        for (const auto& loud : played)
            if (soft.note.velocity < loud.note.velocity && loudness (soft) > loudness (loud))
                grid.orderDiffersFromSent = true;
    return grid;
}

// Audio still in memory is shared; audio on disk is read as the save writes it.
ExportCell KeyedTake::exportCellOf (const KeyedCapture& c, int layer, int roundRobin, int key)
{
    ExportCell cell { c.audio, c.sampleRate, layer, roundRobin, key };
    cell.numSamples = c.numSamples;
    cell.numChannels = c.numChannels;
    cell.loop = c.loop;
    cell.peak = c.peak;
    if (c.audio == nullptr)
        cell.load = [c] (juce::String& error) { return audioOf (c, error); };
    return cell;
}

std::vector<ExportCell> KeyedTake::exportCells() const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    std::vector<ExportCell> cells;
    for (const auto& entry : byKey)
    {
        if (entry.first < 0)
        {
            // Kept with the save, each in a file of its own, but played by no key.
            int number = 0;
            for (const auto& c : inRunOrder ({ { entry.first, entry.second } }))
                cells.push_back (exportCellOf (c, 0, number++, unplacedKey));
            continue;
        }
        const auto grid = dealLocked (entry.first);
        for (int layer = 0; layer < grid.layers; ++layer)
            for (int rr = 0; rr < grid.roundRobins; ++rr)
                if (const auto& c = grid.cells[(size_t) (layer + rr * grid.layers)]; ! c.isEmpty())
                {
                    auto cell = exportCellOf (c, layer, rr, entry.first);
                    if (sorted && sortChoice.by == SortBy::pitch)
                        cell.tuneCents = -c.traits.pitch.cents;
                    cells.push_back (std::move (cell));
                }
    }
    return cells;
}

//==============================================================================
void KeyedTake::startSorted (const SortChoice& choice, int layers, int roundRobins)
{
    const std::lock_guard<std::mutex> guard (lock);
    resetLocked (true, true);
    sortChoice = choice;
    sortedLayers = layers;
    sortedRoundRobins = roundRobins;
}

void KeyedTake::resort (const SortChoice& choice)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (sortChoice.by != choice.by)
        moves.clear(); // keys moved by sound mean nothing by pitch
    sortChoice = choice;
    regroupLocked();
}

void KeyedTake::setSortedGrid (int layers, int roundRobins)
{
    const std::lock_guard<std::mutex> guard (lock);
    sortedLayers = layers;
    sortedRoundRobins = roundRobins;
}

KeyedCapture KeyedTake::addSorted (KeyedCapture c)
{
    const std::lock_guard<std::mutex> guard (lock);
    cleared.clear(); // a new capture ends what CLEAR could give back
    clearedMoves.clear();
    if (sortChoice.by == SortBy::pitch)
        c.note.key = assignKeys (sortChoice, { c.traits }, {}).keyOf.front();
    else
        regroupPending = true; // held under any key until then
    byKey[c.note.key].push_back (c);
    return c;
}

std::vector<std::pair<int, int>> KeyedTake::moveGroup (int fromKey, int toKey)
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    const auto moving = sortedKeys.anchorOfKey.find (fromKey);
    if (! sorted || sortChoice.by != SortBy::sound || moving == sortedKeys.anchorOfKey.end() || toKey < 0 || toKey > 127
        || toKey == fromKey)
        return {};
    std::vector<std::pair<int, int>> moved { { moving->second, toKey } };
    if (const auto there = sortedKeys.anchorOfKey.find (toKey); there != sortedKeys.anchorOfKey.end())
        moved.push_back ({ there->second, fromKey });
    for (const auto& [anchor, key] : moved)
        moves[anchor] = key;
    regroupLocked();
    return moved;
}

void KeyedTake::restoreSorted (const SortChoice& choice, int layers, int roundRobins, const std::map<int, int>& restoredMoves,
                               std::vector<KeyedCapture> restored, std::vector<KeyedCapture> restoredCleared)
{
    startSorted (choice, layers, roundRobins);
    const std::lock_guard<std::mutex> guard (lock);
    moves = restoredMoves;
    for (auto& c : restored)
        byKey[c.note.key].push_back (std::move (c));
    for (auto& c : restoredCleared)
        cleared[c.note.key].push_back (std::move (c));
    regroupLocked();
}

bool KeyedTake::isSorted() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return sorted;
}

SortChoice KeyedTake::getSortChoice() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return sorted ? sortChoice : SortChoice {};
}

std::map<int, int> KeyedTake::getMoves() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return moves;
}

juce::String KeyedTake::nameOfKey (int key) const
{
    const std::lock_guard<std::mutex> guard (lock);
    ensureGroupedLocked();
    return sortedKeyName (sortChoice, key, sortedKeys);
}

void KeyedTake::ensureGroupedLocked() const
{
    if (regroupPending)
        regroupLocked();
}

// Every capture to the key the sort gives it now: a new capture can regroup the sounds before it.
void KeyedTake::regroupLocked() const
{
    regroupPending = false;
    auto all = inRunOrder (byKey);
    std::vector<SortTraits> traits;
    traits.reserve (all.size());
    for (const auto& c : all)
        traits.push_back (c.traits);
    sortedKeys = assignKeys (sortChoice, traits, moves);
    byKey.clear();
    for (size_t i = 0; i < all.size(); ++i)
    {
        all[i].note.key = sortedKeys.keyOf[i];
        byKey[all[i].note.key].push_back (std::move (all[i]));
    }
}

// The live grid's deal, key by key: quietest first, column by column down the round robins; a
// key with more captures than cells shows its quietest.
KeyGrid KeyedTake::dealByLoudnessLocked (int key) const
{
    KeyGrid grid;
    grid.key = key;
    grid.layers = sortedLayers;
    grid.roundRobins = sortedRoundRobins;
    grid.cells.resize ((size_t) (grid.layers * grid.roundRobins));
    const auto found = byKey.find (key);
    if (found == byKey.end())
        return grid;

    auto order = found->second;
    std::stable_sort (order.begin(), order.end(), [] (const KeyedCapture& a, const KeyedCapture& b)
    {
        const float la = loudness (a), lb = loudness (b);
        return la < lb || (! (lb < la) && a.noteIndex < b.noteIndex);
    });
    const int cells = std::min ((int) order.size(), grid.layers * grid.roundRobins);
    for (int i = 0; i < cells; ++i)
    {
        auto& c = order[(size_t) i];
        c.note.layer = i / grid.roundRobins;
        c.note.roundRobin = i % grid.roundRobins;
        grid.cells[(size_t) (c.note.layer + c.note.roundRobin * grid.layers)] = c;
    }
    return grid;
}
} // namespace ventora
