#include "export/HydrogenKit.h"
#include "export/PresetWriter.h"
#include "export/SampleExport.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace ventora
{
namespace
{
constexpr int firstKey = 36; // Hydrogen plays MIDI note 36 + i on its i-th instrument
constexpr int tarBlock = 512;
constexpr juce::int64 largestTarSize = 077777777777; // what the 11 octal digits of a header hold
constexpr int nameField = 100, prefixField = 155;
constexpr juce::int64 millionth = 1000000;

//==============================================================================
// Velocity bounds in millionths, written exactly: Hydrogen reads them as floats.
juce::String velocityText (juce::int64 millionths)
{
    auto text = juce::String (millionths / millionth) + "." + juce::String (millionths % millionth).paddedLeft ('0', 6);
    text = text.trimCharactersAtEnd ("0");
    return text.endsWithChar ('.') ? text.dropLastCharacters (1) : text;
}

// Hydrogen gives a note every layer whose range holds its velocity, the bounds included. A
// note exactly on a boundary (the default pattern velocity 0.8 with five layers) plays the
// lower layer, as with touching ranges; the upper range starts a millionth above it, so round
// robin never mixes two layers' samples there. A MIDI velocity (v / 127) never comes that close.
std::pair<juce::String, juce::String> velocityRange (int index, int count)
{
    const auto boundary = [count] (int k) { return ((juce::int64) k * millionth + count - 1) / count; };
    return { velocityText (index == 0 ? 0 : boundary (index) + 1), velocityText (boundary (index + 1)) };
}

struct Layer
{
    juce::String file, min, max;
};

struct Slot
{
    int key = firstKey;
    juce::String name;
    std::vector<Layer> layers;
    bool roundRobin = false;
};

void addText (juce::XmlElement& parent, const char* tag, const juce::String& text)
{
    parent.createNewChildElement (tag)->addTextElement (text);
}

// The elements in the order Hydrogen's drumkit schema lists them.
void addInstrument (juce::XmlElement& list, int id, const Slot& slot, bool velocityTracksLevel)
{
    auto* instrument = list.createNewChildElement ("instrument");
    addText (*instrument, "id", juce::String (id));
    addText (*instrument, "name", slot.name);
    for (const auto& [tag, value] : std::initializer_list<std::pair<const char*, juce::String>> {
             { "volume", "1" }, { "isMuted", "false" }, { "isSoloed", "false" }, { "pan", "0" },
             { "pitchOffset", "0" }, { "randomPitchFactor", "0" }, { "gain", "1" },
             { "applyVelocity", velocityTracksLevel ? "true" : "false" },
             { "filterActive", "false" }, { "filterCutoff", "1" }, { "filterResonance", "0" },
             { "Attack", "0" }, { "Decay", "0" }, { "Sustain", "1" }, { "Release", "1000" },
             { "muteGroup", "-1" }, { "midiOutChannel", "-1" }, { "midiOutNote", juce::String (slot.key) },
             { "isStopNote", "false" }, { "sampleSelectionAlgo", slot.roundRobin ? "ROUND_ROBIN" : "VELOCITY" },
             { "isHihat", "-1" }, { "lower_cc", "0" }, { "higher_cc", "127" },
             { "FX1Level", "0" }, { "FX2Level", "0" }, { "FX3Level", "0" }, { "FX4Level", "0" } })
        addText (*instrument, tag, value);

    // Even a silent instrument has a component: Hydrogen skips an instrument without one,
    // which would move every later instrument to another key.
    auto* component = instrument->createNewChildElement ("instrumentComponent");
    addText (*component, "component_id", "0");
    addText (*component, "gain", "1");
    for (const auto& l : slot.layers)
    {
        auto* layer = component->createNewChildElement ("layer");
        addText (*layer, "filename", l.file);
        addText (*layer, "min", l.min);
        addText (*layer, "max", l.max);
        addText (*layer, "gain", "1");
        addText (*layer, "pitch", "0");
    }
}

juce::String drumkitXml (const juce::String& kitName, const std::vector<Slot>& slots, bool velocityTracksLevel)
{
    juce::XmlElement kit ("drumkit_info");
    kit.setAttribute ("xmlns", "http://www.hydrogen-music.org/drumkit");
    addText (kit, "name", kitName);
    addText (kit, "author", {});
    addText (kit, "info", "Sampled with Ventora Sampler.");
    addText (kit, "license", {});
    addText (kit, "image", {});
    addText (kit, "imageLicense", {});
    auto* component = kit.createNewChildElement ("componentList")->createNewChildElement ("drumkitComponent");
    addText (*component, "id", "0");
    addText (*component, "name", "Main");
    addText (*component, "volume", "1");
    auto* list = kit.createNewChildElement ("instrumentList");
    for (size_t i = 0; i < slots.size(); ++i)
        addInstrument (*list, (int) i, slots[i], velocityTracksLevel);
    return kit.toString();
}

//==============================================================================
// A ustar archive (POSIX.1-1988), with a pax header for a path the ustar fields cannot hold.
class TarWriter
{
public:
    explicit TarWriter (juce::OutputStream& destination) : out (destination) {}

    bool addFolder (const juce::String& path)
    {
        return header (path + "/", 0, '5', 0755, now());
    }

    bool addData (const juce::String& path, const void* data, size_t size)
    {
        return header (path, (juce::int64) size, '0', 0644, now()) && out.write (data, size) && pad ((juce::int64) size);
    }

    juce::String addFile (const juce::String& path, const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (in.failedToOpen())
            return "cannot read " + file.getFileName() + " (" + in.getStatus().getErrorMessage() + ")";
        const auto size = in.getTotalLength();
        if (size > largestTarSize)
            return file.getFileName() + " is too large for the archive";
        if (! header (path, size, '0', 0644, std::max ((juce::int64) 0, file.getLastModificationTime().toMilliseconds() / 1000)))
            return writeFailure;

        juce::HeapBlock<char> chunk (65536);
        juce::int64 copied = 0;
        while (copied < size)
        {
            const int n = in.read (chunk, (int) std::min ((juce::int64) 65536, size - copied));
            if (n <= 0)
                return "cannot read " + file.getFileName();
            if (! out.write (chunk, (size_t) n))
                return writeFailure;
            copied += n;
        }
        return pad (size) ? juce::String() : writeFailure;
    }

    // Two zero blocks end the archive.
    bool finish()
    {
        char zeros[2 * tarBlock] = {};
        return out.write (zeros, sizeof (zeros));
    }

    static inline const juce::String writeFailure = "cannot write the archive";

private:
    juce::OutputStream& out;

    static juce::int64 now() { return juce::Time::currentTimeMillis() / 1000; }

    bool pad (juce::int64 size)
    {
        const auto rest = (int) ((tarBlock - size % tarBlock) % tarBlock);
        char zeros[tarBlock] = {};
        return rest == 0 || out.write (zeros, (size_t) rest);
    }

    static void octal (char* field, int width, juce::int64 value)
    {
        for (int i = width - 2; i >= 0; --i, value >>= 3)
            field[i] = (char) ('0' + (value & 7));
        field[width - 1] = 0;
    }

    // Splits `path` into the ustar prefix and name at a slash; false when it does not fit.
    static bool split (const std::string& path, std::string& prefix, std::string& name)
    {
        if (path.size() <= (size_t) nameField)
        {
            prefix.clear();
            name = path;
            return true;
        }
        for (auto slash = path.find ('/'); slash != std::string::npos && slash + 1 < path.size(); slash = path.find ('/', slash + 1))
            if (slash <= (size_t) prefixField && path.size() - slash - 1 <= (size_t) nameField)
            {
                prefix = path.substr (0, slash);
                name = path.substr (slash + 1);
                return true;
            }
        return false;
    }

    bool block (const std::string& prefix, const std::string& name, juce::int64 size, char type, int mode, juce::int64 mtime)
    {
        char h[tarBlock] = {};
        std::memcpy (h, name.data(), std::min (name.size(), (size_t) nameField));
        octal (h + 100, 8, mode);
        octal (h + 108, 8, 0);
        octal (h + 116, 8, 0);
        octal (h + 124, 12, size);
        octal (h + 136, 12, mtime);
        h[156] = type;
        std::memcpy (h + 257, "ustar", 6);
        std::memcpy (h + 263, "00", 2);
        std::memcpy (h + 345, prefix.data(), std::min (prefix.size(), (size_t) prefixField));

        // The checksum is taken with its own field as spaces.
        std::memset (h + 148, ' ', 8);
        unsigned int sum = 0;
        for (auto c : h)
            sum += (unsigned char) c;
        octal (h + 148, 7, sum);
        h[155] = ' ';
        return out.write (h, sizeof (h));
    }

    bool header (const juce::String& path, juce::int64 size, char type, int mode, juce::int64 mtime)
    {
        const std::string utf8 = path.toStdString();
        std::string prefix, name;
        if (split (utf8, prefix, name))
            return block (prefix, name, size, type, mode, mtime);

        // A pax record "<length> path=<path>\n", its length counting its own digits.
        const auto body = " path=" + utf8 + "\n";
        size_t length = body.size() + 1;
        while (std::to_string (length).size() + body.size() != length)
            ++length;
        const auto record = std::to_string (length) + body;

        // Readers without pax get the end of the path.
        auto fallback = utf8.substr (utf8.size() - (size_t) nameField);
        for (auto& c : fallback)
            if ((unsigned char) c >= 0x80)
                c = '_';
        return block ({}, "././@PaxHeader", (juce::int64) record.size(), 'x', 0644, mtime)
               && out.write (record.data(), record.size()) && pad ((juce::int64) record.size())
               && block ({}, fallback, size, type, mode, mtime);
    }
};

//==============================================================================
// Why a name cannot be a file or folder of the archive, empty when it can.
juce::String pathNameProblem (const juce::String& name)
{
    if (name.isEmpty() || name == "." || name == "..")
        return "no usable name";
    if (name.containsAnyOf ("/\\"))
        return "a slash";
    return xmlNameProblem (name);
}

juce::String fillerName (int key)
{
    return "Empty key " + juce::String (key);
}
} // namespace

juce::String writeHydrogenKit (const juce::File& archive, const juce::String& kitName,
                               const std::vector<KitInstrument>& instruments, bool velocityTracksLevel)
{
    if (const auto why = pathNameProblem (kitName); why.isNotEmpty())
        return "the kit name holds " + why;
    if (instruments.empty())
        return "no instruments";

    // One slot per key, by key, and the files the kit refers to, each once.
    std::map<int, Slot> byKey;
    std::map<juce::String, juce::File> files;
    juce::StringArray fileOrder;
    for (const auto& instrument : instruments)
    {
        if (instrument.key < 0 || instrument.key > 127)
            return "key " + juce::String (instrument.key) + " is not a MIDI key";
        if (byKey.count (instrument.key) > 0)
            return "two instruments on key " + juce::String (instrument.key);
        if (instrument.layers < 1)
            return "no velocity layers on key " + juce::String (instrument.key);

        std::map<int, std::vector<KitSample>> layers;
        for (const auto& s : instrument.samples)
        {
            if (s.layer < 0 || s.layer >= instrument.layers)
                return "a sample of key " + juce::String (instrument.key) + " is in layer " + juce::String (s.layer + 1)
                       + " of " + juce::String (instrument.layers);
            layers[s.layer].push_back (s);
        }
        const int present = (int) layers.size();
        if (present > hydrogenMaxLayers)
            return juce::String (present) + " velocity layers on key " + juce::String (instrument.key) + " (Hydrogen plays "
                   + juce::String (hydrogenMaxLayers) + ")";

        // The most round robins per layer that keep the instrument within Hydrogen's layers.
        int roundRobins = 1;
        for (int r = 2; r <= (int) instrument.samples.size(); ++r)
        {
            int total = 0;
            for (const auto& entry : layers)
                total += std::min ((int) entry.second.size(), r);
            if (total > hydrogenMaxLayers)
                break;
            roundRobins = r;
        }

        Slot slot;
        slot.key = instrument.key;
        slot.name = presetTitle (instrument.name).trim();
        if (slot.name.isEmpty())
            slot.name = "Key " + juce::String (instrument.key);
        int index = 0;
        for (auto& [layer, samples] : layers)
        {
            std::stable_sort (samples.begin(), samples.end(), [] (const KitSample& a, const KitSample& b) { return a.roundRobin < b.roundRobin; });
            samples.resize ((size_t) std::min ((int) samples.size(), roundRobins));
            slot.roundRobin = slot.roundRobin || samples.size() > 1;

            // Hydrogen's round robin starts at the second sample of a range and wraps: listing
            // the last one first makes the first note play the first round robin.
            std::rotate (samples.begin(), samples.end() - 1, samples.end());
            const auto [lo, hi] = velocityRange (index++, present);
            for (const auto& s : samples)
            {
                const auto name = s.wav.getFileName();
                if (const auto why = pathNameProblem (name); why.isNotEmpty())
                    return "the name of " + s.wav.getFullPathName() + " holds " + why;
                if (! s.wav.existsAsFile())
                    return "missing sample " + name;
                if (const auto known = files.find (name); known == files.end())
                {
                    files[name] = s.wav;
                    fileOrder.add (name);
                }
                else if (known->second != s.wav)
                {
                    return "two samples named " + name;
                }
                slot.layers.push_back ({ name, lo, hi });
            }
        }
        byKey[instrument.key] = slot;
    }

    // Keys from 36 up at their own places, gaps filled; the keys below after them.
    std::vector<Slot> slots;
    const int highest = byKey.rbegin()->first;
    for (int key = firstKey; key <= highest; ++key)
    {
        if (const auto found = byKey.find (key); found != byKey.end())
        {
            slots.push_back (found->second);
        }
        else
        {
            Slot filler; // silent, holding the later instruments' places
            filler.key = key;
            filler.name = fillerName (key);
            slots.push_back (filler);
        }
    }
    for (const auto& [key, slot] : byKey)
        if (key < firstKey)
            slots.push_back (slot);

    const auto xml = drumkitXml (kitName, slots, velocityTracksLevel);

    return replaceFileSafely (archive, [&] (const juce::File& temporary) -> juce::String
    {
        juce::FileOutputStream file (temporary);
        if (file.failedToOpen() || ! file.setPosition (0) || file.truncate().failed())
            return "cannot write " + temporary.getFileName() + " (" + file.getStatus().getErrorMessage() + ")";

        juce::String error;
        {
            // Audio hardly compresses (a tenth at best, for five times the save's time): stored as
            // it is, in the gzip frame Hydrogen reads.
            juce::GZIPCompressorOutputStream gzip (file, 0, juce::GZIPCompressorOutputStream::windowBitsGZIP);
            TarWriter tar (gzip);
            if (! tar.addFolder (kitName) || ! tar.addData (kitName + "/drumkit.xml", xml.toRawUTF8(), xml.getNumBytesAsUTF8()))
                error = TarWriter::writeFailure;
            for (int i = 0; i < fileOrder.size() && error.isEmpty(); ++i)
                error = tar.addFile (kitName + "/" + fileOrder[i], files[fileOrder[i]]);
            if (error.isEmpty() && ! tar.finish())
                error = TarWriter::writeFailure;
            gzip.flush(); // ends the gzip stream
        }
        file.flush();
        if (error.isEmpty() && file.getStatus().failed())
            error = "cannot write " + temporary.getFileName() + " (" + file.getStatus().getErrorMessage() + ")";
        return error;
    });
}
} // namespace ventora
