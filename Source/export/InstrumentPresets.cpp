#include "export/InstrumentPresets.h"

#include <algorithm>
#include <map>

namespace ventora
{
std::vector<KeyZone> keyZones (std::vector<int> keys)
{
    std::sort (keys.begin(), keys.end());
    keys.erase (std::unique (keys.begin(), keys.end()), keys.end());
    std::vector<KeyZone> zones;
    for (size_t i = 0; i < keys.size(); ++i)
    {
        KeyZone z;
        z.key = keys[i];
        z.loKey = i == 0 ? 0 : (keys[i - 1] + keys[i]) / 2 + 1;
        z.hiKey = i + 1 == keys.size() ? 127 : (keys[i] + keys[i + 1]) / 2;
        zones.push_back (z);
    }
    return zones;
}

std::vector<VelocityRange> velocityRanges (const std::vector<int>& layerVelocities)
{
    const int n = (int) layerVelocities.size();
    const bool usable = std::all_of (layerVelocities.begin(), layerVelocities.end(), [] (int v) { return v >= 1 && v <= 127; })
                        && std::is_sorted (layerVelocities.begin(), layerVelocities.end())
                        && std::adjacent_find (layerVelocities.begin(), layerVelocities.end()) == layerVelocities.end();
    std::vector<VelocityRange> ranges ((size_t) n);
    for (int k = 0; k < n; ++k)
    {
        if (usable)
        {
            ranges[(size_t) k].loVel = k == 0 ? 1 : layerVelocities[(size_t) k - 1] + 1;
            ranges[(size_t) k].hiVel = k + 1 == n ? 127 : layerVelocities[(size_t) k];
        }
        else
        {
            ranges[(size_t) k].loVel = 1 + k * 127 / n;
            ranges[(size_t) k].hiVel = (k + 1) * 127 / n;
        }
    }
    return ranges;
}

std::vector<InstrumentGroup> instrumentGroups (const std::vector<WrittenSample>& samples, const std::vector<int>& velocitiesSent,
                                               bool ownKeyOnly)
{
    std::map<int, std::map<int, std::map<int, WrittenSample>>> byKey; // key -> layer -> round robin
    for (const auto& s : samples)
        if (s.key >= 0 && s.key <= 127)
            byKey[s.key][s.velocityIndex][s.roundRobinIndex] = s;

    std::vector<int> keys;
    for (const auto& entry : byKey)
        keys.push_back (entry.first);
    const auto zones = keyZones (keys);

    std::vector<InstrumentGroup> groups;
    size_t z = 0;
    for (const auto& [key, layers] : byKey)
    {
        std::vector<int> sent;
        for (const auto& entry : layers)
        {
            const int layer = entry.first;
            sent.push_back (layer >= 0 && layer < (int) velocitiesSent.size() ? velocitiesSent[(size_t) layer] : -1);
        }
        const auto ranges = velocityRanges (sent);

        size_t k = 0;
        for (const auto& [layer, rows] : layers)
        {
            InstrumentGroup g;
            g.zone = ownKeyOnly ? KeyZone { key, key, key } : zones[z];
            g.tracksPitch = ! ownKeyOnly;
            g.velocities = ranges[k++];
            g.layer = layer;
            for (const auto& [row, sample] : rows)
            {
                g.files.add (sample.fileName);
                g.longestSeconds = std::max (g.longestSeconds, sample.seconds);
                g.loops.push_back (sample.loop);
                g.tunes.push_back (sample.tuneCents);
                if (sample.loop.isValid())
                    g.longestReleaseSeconds = std::max (g.longestReleaseSeconds, sample.releaseSeconds);
            }
            groups.push_back (g);
        }
        ++z;
    }
    return groups;
}

bool InstrumentGroup::isLooped() const
{
    return std::any_of (loops.begin(), loops.end(), [] (const LoopPoints& l) { return l.isValid(); });
}

juce::String makeInstrumentSfz (const std::vector<InstrumentGroup>& groups, const juce::String& title, juce::String& error,
                                bool velocityTracksLevel)
{
    juce::String text;
    text << "// " << presetTitle (title) << ": " << (int) groups.size() << (groups.size() == 1 ? " key and velocity group" : " key and velocity groups")
         << ", saved by Ventora Sampler\n"
         << "// Each sampled key plays up to halfway to its neighbours, at its own pitch there; velocity picks the layer.\n\n"
         << "<global>\n"
         << "amp_veltrack=" << (velocityTracksLevel ? 100 : 0) << "\n"
         << "loop_mode=one_shot\n";

    for (const auto& g : groups)
    {
        text << "\n<group>\n"
             << "lokey=" << g.zone.loKey << "\n"
             << "hikey=" << g.zone.hiKey << "\n"
             << "pitch_keycenter=" << g.zone.key << "\n"
             << "lovel=" << g.velocities.loVel << "\n"
             << "hivel=" << g.velocities.hiVel << "\n"
             << "seq_length=" << g.files.size() << "\n";
        if (! g.tracksPitch)
            text << "pitch_keytrack=0\n";
        if (g.isLooped())
            text << "ampeg_release=" << loopedReleaseSeconds (g.longestReleaseSeconds) << "\n";
        if (! appendSfzRegions (text, g.files, error, g.loops, g.tunes))
            return {};
    }
    return text;
}

juce::String makeInstrumentDecentSampler (const std::vector<InstrumentGroup>& groups, const juce::String& title, juce::String& error,
                                          bool velocityTracksLevel)
{
    for (const auto& g : groups)
    {
        for (const auto& file : g.files)
            if (const auto why = xmlNameProblem (file); why.isNotEmpty())
            {
                error = file + " has " + why;
                return {};
            }
        if (g.zone.key < 1)
        {
            error = "key 0 is outside DecentSampler's root notes 1..127";
            return {};
        }
    }

    juce::XmlElement root ("DecentSampler");
    root.setAttribute ("minVersion", "1.0.0");
    auto* groupsElement = root.createNewChildElement ("groups");
    for (const auto& g : groups)
    {
        const auto length = juce::String (g.files.size());
        auto* group = groupsElement->createNewChildElement ("group");
        group->setAttribute ("name", presetTitle (title) + " key " + juce::String (g.zone.key) + " velocity " + juce::String (g.layer + 1));
        group->setAttribute ("ampVelTrack", velocityTracksLevel ? "1" : "0");
        group->setAttribute ("seqMode", "round_robin");
        group->setAttribute ("seqLength", length);
        if (g.isLooped())
            setLoopedEnvelope (*group, g.longestReleaseSeconds);
        else
            setOneShotEnvelope (*group, g.longestSeconds);
        addDecentSamplerSamples (*group, g.files, { g.zone.key, g.zone.loKey, g.zone.hiKey }, g.velocities.loVel, g.velocities.hiVel,
                                 g.loops, g.tunes);
    }
    juce::XmlElement::TextFormat format;
    format.lineWrapLength = 1000;
    return root.toString (format);
}
} // namespace ventora
