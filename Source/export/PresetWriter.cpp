#include "export/PresetWriter.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ventora
{
std::vector<PresetLayer> presetLayers (const std::vector<WrittenSample>& samples)
{
    std::map<int, std::map<int, WrittenSample>> byColumn; // column -> row -> sample, both sorted
    for (const auto& s : samples)
        byColumn[s.velocityIndex][s.roundRobinIndex] = s;

    std::vector<PresetLayer> layers;
    const int n = (int) byColumn.size();
    int k = 0;
    for (const auto& [column, rows] : byColumn)
    {
        PresetLayer layer;
        layer.loVel = 1 + k * 127 / n;
        layer.hiVel = (k + 1) * 127 / n;
        for (const auto& [row, sample] : rows)
        {
            layer.files.add (sample.fileName);
            layer.longestSeconds = std::max (layer.longestSeconds, sample.seconds);
        }
        layers.push_back (layer);
        ++k;
    }
    return layers;
}

// SFZ has no quoting: a sample path runs to the end of its line, and players end it early at
// anything that looks like the next opcode (" name="), a comment or a header.
juce::String sfzNameProblem (const juce::String& name)
{
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return "a control character";
    if (name.contains ("//") || name.contains ("/*") || name.containsAnyOf ("<>"))
        return "a comment or header mark";
    if (name != name.trim())
        return "leading or trailing space";

    const auto isNameChar = [] (juce::juce_wchar c) { return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '$'; };
    for (int i = 0; i < name.length(); ++i)
    {
        if (! juce::CharacterFunctions::isWhitespace (name[i]))
            continue;
        int j = i + 1;
        while (j < name.length() && isNameChar (name[j]))
            ++j;
        if (j > i + 1 && j < name.length() && name[j] == '=')
            return "a space before a word and \"=\", which reads as another opcode";
    }
    return {};
}

namespace
{
// XML 1.0 has no way to write these, not even as character references. Tab, line feed and
// carriage return it can, but an attribute holding them is a file name no player finds.
bool xmlCannotCarry (juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff || c > 0x10ffff;
}
} // namespace

juce::String xmlNameProblem (const juce::String& name)
{
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (xmlCannotCarry (*p))
            return *p < 0x20 ? juce::String ("a control character")
                             : "a character XML cannot hold (U+" + juce::String::toHexString ((int) *p).toUpperCase().paddedLeft ('0', 4) + ")";
    return {};
}

// The player has no one-shot mode: a note-off starts the amplitude envelope's release. A
// linear release of 100 times the longest sample leaves at most 1 % (0.09 dB) off the level
// when the sample ends, even for a note-off at its start, so a hit plays to its end as in SFZ.
void setOneShotEnvelope (juce::XmlElement& group, double longestSeconds)
{
    group.setAttribute ("attack", "0");
    group.setAttribute ("decay", "0");
    group.setAttribute ("sustain", "1");
    group.setAttribute ("release", juce::String ((juce::int64) std::ceil (std::max (longestSeconds, 0.01) * 100.0)));
    group.setAttribute ("releaseCurve", "0");
}

juce::String presetTitle (const juce::String& text)
{
    juce::String clean;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        clean << (xmlCannotCarry (*p) ? juce::juce_wchar (' ') : *p);
    return clean;
}

namespace
{
LoopPoints loopOf (const std::vector<LoopPoints>& loops, int i)
{
    return i < (int) loops.size() ? loops[(size_t) i] : LoopPoints {};
}

int tuneOf (const std::vector<int>& tunes, int i)
{
    return i < (int) tunes.size() ? tunes[(size_t) i] : 0;
}
} // namespace

bool appendSfzRegions (juce::String& text, const juce::StringArray& files, juce::String& error,
                       const std::vector<LoopPoints>& loops, const std::vector<int>& tunes)
{
    for (int i = 0; i < files.size(); ++i)
    {
        if (const auto why = sfzNameProblem (files[i]); why.isNotEmpty())
        {
            error = files[i] + " has " + why;
            return false;
        }
        text << "<region> seq_position=" << (i + 1);
        // SFZ's loop end is the loop's last frame.
        if (const auto loop = loopOf (loops, i); loop.isValid())
            text << " loop_mode=loop_sustain loop_start=" << loop.start << " loop_end=" << (loop.end - 1);
        if (const int tune = tuneOf (tunes, i); tune != 0)
            text << " tune=" << tune;
        // The sample path last on its line: it runs to the end of the line.
        text << " sample=" << files[i] << "\n";
    }
    return true;
}

double loopedReleaseSeconds (double recordedReleaseSeconds)
{
    // A linear release this long leaves the recorded release within 1 % of its level; players
    // stop at the sample's end anyway. SFZ players take at most 100 s.
    return std::min (100.0, std::ceil (std::max (recordedReleaseSeconds, 0.01) * 100.0));
}

void setLoopedEnvelope (juce::XmlElement& group, double releaseSeconds)
{
    group.setAttribute ("attack", "0");
    group.setAttribute ("decay", "0");
    group.setAttribute ("sustain", "1");
    group.setAttribute ("release", juce::String (std::max (releaseSeconds, 0.01), 3));
    group.setAttribute ("releaseCurve", "0");
}

void addDecentSamplerSamples (juce::XmlElement& group, const juce::StringArray& files, SampleKeys keys, int loVel, int hiVel,
                              const std::vector<LoopPoints>& loops, const std::vector<int>& tunes)
{
    for (int i = 0; i < files.size(); ++i)
    {
        auto* sample = group.createNewChildElement ("sample");
        sample->setAttribute ("path", files[i]);
        sample->setAttribute ("rootNote", keys.root);
        sample->setAttribute ("loNote", keys.lo);
        sample->setAttribute ("hiNote", keys.hi);
        sample->setAttribute ("loVel", loVel);
        sample->setAttribute ("hiVel", hiVel);
        sample->setAttribute ("seqMode", "round_robin");
        sample->setAttribute ("seqLength", files.size());
        sample->setAttribute ("seqPosition", i + 1);
        if (const int tune = tuneOf (tunes, i); tune != 0)
            sample->setAttribute ("tuning", tune / 100.0); // semitones
        if (const auto loop = loopOf (loops, i); loop.isValid())
        {
            sample->setAttribute ("loopEnabled", "true");
            sample->setAttribute ("loopStart", loop.start);
            sample->setAttribute ("loopEnd", loop.end - 1);
        }
    }
}

juce::String makeSfz (const std::vector<PresetLayer>& layers, int rootKey, const juce::String& title, juce::String& error,
                      bool velocityTracksLevel)
{
    juce::String text;
    text << "// " << presetTitle (title) << ": " << (int) layers.size() << (layers.size() == 1 ? " velocity layer" : " velocity layers")
         << ", saved by Ventora Sampler\n"
         << (velocityTracksLevel ? "// Velocity picks the layer and sets the level (the samples share one loudness)"
                                 : "// Velocity picks the layer and does not change the level")
         << "; every key plays, in tune from the root key.\n\n"
         << "<global>\n"
         << "amp_veltrack=" << (velocityTracksLevel ? 100 : 0) << "\n"
         << "lokey=0\n"
         << "hikey=127\n"
         << "pitch_keycenter=" << rootKey << "\n"
         << "loop_mode=one_shot\n";

    for (size_t k = 0; k < layers.size(); ++k)
    {
        const auto& layer = layers[k];
        text << "\n<group>\n"
             << "lovel=" << layer.loVel << "\n"
             << "hivel=" << layer.hiVel << "\n"
             << "seq_length=" << layer.files.size() << "\n";
        if (! appendSfzRegions (text, layer.files, error))
            return {};
    }
    return text;
}

juce::String makeDecentSampler (const std::vector<PresetLayer>& layers, int rootKey, const juce::String& title, juce::String& error,
                                bool velocityTracksLevel)
{
    if (rootKey < 1 || rootKey > 127)
    {
        error = "root key " + juce::String (rootKey) + " is outside DecentSampler's 1..127";
        return {};
    }
    for (const auto& layer : layers)
        for (const auto& file : layer.files)
            if (const auto why = xmlNameProblem (file); why.isNotEmpty())
            {
                error = file + " has " + why;
                return {};
            }

    juce::XmlElement root ("DecentSampler");
    root.setAttribute ("minVersion", "1.0.0");
    auto* groups = root.createNewChildElement ("groups");
    for (size_t k = 0; k < layers.size(); ++k)
    {
        const auto& layer = layers[k];
        const auto length = juce::String (layer.files.size());
        auto* group = groups->createNewChildElement ("group");
        group->setAttribute ("name", presetTitle (title) + " velocity " + juce::String ((int) k + 1));
        // Velocity picks the layer only, and the level stays as recorded, unless the samples
        // were brought to one loudness.
        group->setAttribute ("ampVelTrack", velocityTracksLevel ? "1" : "0");
        // The player's default mode ("always") does not rotate: the slots take turns only so.
        group->setAttribute ("seqMode", "round_robin");
        group->setAttribute ("seqLength", length);
        setOneShotEnvelope (*group, layer.longestSeconds);
        addDecentSamplerSamples (*group, layer.files, { rootKey, 0, 127 }, layer.loVel, layer.hiVel);
    }
    juce::XmlElement::TextFormat format;
    format.lineWrapLength = 1000; // one sample a line
    return root.toString (format);
}
} // namespace ventora
