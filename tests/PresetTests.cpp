// The SFZ and DecentSampler presets written beside the WAV files, read back the way players
// read them: the DecentSampler file with the framework's XML reader, the SFZ with a small
// reader of the opcodes we write.
#include "export/InstrumentPresets.h"
#include "StrictXml.h"
#include "TestSupport.h"

#include <map>
#include <set>

namespace
{
// One playable zone as a player sees it, whichever format it came from.
struct Zone
{
    juce::String file;
    // These defaults only matter for DecentSampler attributes that fall back to them; the SFZ
    // reader sets every field from the opcodes or its own fallbacks.
    int loVel = 0, hiVel = 127, loKey = 0, hiKey = 127, rootKey = 60;
    int seqLength = 1, seqPosition = 1;
    double velTrack = 100.0;
    juce::String seqMode;
    bool looped = false;
    // -1 means the preset gave no loop point.
    int loopStart = -1, loopLast = -1; // the loop's first and last frame
    double release = 0.0;              // seconds at key-up
};

using Opcodes = std::map<juce::String, juce::String>;

// Headers <global>, <group>, <region>; opcodes name=value separated by spaces, except that
// sample= takes the rest of its line; // starts a comment line.
std::vector<Opcodes> readSfzRegions (const juce::String& text)
{
    // Opcodes before any header, and under <global>, land in global; a new <group> clears group;
    // region is cleared each time a region is emitted.
    Opcodes global, group, region;
    // none and inGlobal both route opcodes to global, because the ternary that chooses the target
    // map tests only inRegion and inGroup.
    enum { none, inGlobal, inGroup, inRegion } scope = none;
    std::vector<Opcodes> regions;
    // A region is emitted only when a region was open: at the next header and at the end of the
    // text. Its opcodes are merged over its group's, and those over the global ones.
    const auto closeRegion = [&]
    {
        if (scope != inRegion)
            return;
        Opcodes merged = global;
        // Later writes win, so region beats group beats global. Example: global amp_veltrack=0,
        // group lovel=1, region lovel=5 gives lovel=5 with amp_veltrack=0.
        for (const auto& [k, v] : group)  merged[k] = v;
        for (const auto& [k, v] : region) merged[k] = v;
        regions.push_back (merged);
        // group is kept, so each region under one <group> inherits the same group opcodes.
        region.clear();
    };

    for (auto line : juce::StringArray::fromLines (text))
    {
        line = line.trim();
        // Only whole comment lines are skipped; the test is made after trimming, so an indented
        // comment is skipped too.
        if (line.startsWith ("//"))
            continue;
        int i = 0;
        while (i < line.length())
        {
            if (line[i] == ' ' || line[i] == '\t')
            {
                ++i;
                continue;
            }
            if (line[i] == '<')
            {
                const int end = line.indexOf (i, ">");
                const auto header = line.substring (i + 1, end);
                // The open region is emitted before the scope changes, and before a new <group>
                // clears group, so it keeps the group it was written under.
                closeRegion();
                if (header == "global")      scope = inGlobal;
                else if (header == "group")  { scope = inGroup; group.clear(); }
                else if (header == "region") scope = inRegion;
                i = end + 1;
                continue;
            }
            const int eq = line.indexOf (i, "=");
            const auto name = line.substring (i, eq);
            // sample= runs to the end of the line so a path with spaces stays whole. Any opcode
            // written after sample= on the same line would therefore become part of the path.
            int end = name == "sample" ? line.length() : line.indexOf (eq, " ");
            // The last opcode on a line has no space after it.
            if (end < 0)
                end = line.length();
            const auto value = line.substring (eq + 1, end);
            (scope == inRegion ? region : scope == inGroup ? group : global)[name] = value;
            // Resume at the separating space, which the whitespace branch then skips.
            i = end;
        }
    }
    // Flushes the last region, which no further header closes.
    closeRegion();
    return regions;
}

std::vector<Zone> sfzZones (const juce::File& sfz)
{
    std::vector<Zone> zones;
    for (auto& r : readSfzRegions (sfz.loadFileAsString()))
    {
        Zone z;
        // operator[] on a missing opcode inserts an empty string, and getIntValue of that gives 0,
        // so an absent lovel, hivel or pitch_keycenter reads as 0 here, not as the Zone defaults.
        z.file = r["sample"];
        z.loVel = r["lovel"].getIntValue();
        z.hiVel = r["hivel"].getIntValue();
        z.loKey = r["lokey"].getIntValue();
        z.hiKey = r["hikey"].getIntValue();
        z.rootKey = r["pitch_keycenter"].getIntValue();
        z.seqLength = r["seq_length"].getIntValue();
        z.seqPosition = r["seq_position"].getIntValue();
        // count() is used here so that a missing amp_veltrack reads as 100 rather than 0.
        z.velTrack = r.count ("amp_veltrack") ? r["amp_veltrack"].getDoubleValue() : 100.0;
        // Set unconditionally, so the round_robin checks made on zones only constrain the
        // DecentSampler side.
        z.seqMode = "round_robin"; // SFZ rotates whenever seq_length is above 1
        // Only loop_sustain counts as looped; any other loop_mode value, or none, reads as a
        // one-shot.
        z.looped = r["loop_mode"] == "loop_sustain";
        z.loopStart = r.count ("loop_start") ? r["loop_start"].getIntValue() : -1;
        // SFZ loop_end is read straight into loopLast, the inclusive last frame.
        z.loopLast = r.count ("loop_end") ? r["loop_end"].getIntValue() : -1;
        z.release = r["ampeg_release"].getDoubleValue();
        zones.push_back (z);
    }
    return zones;
}

std::vector<Zone> decentSamplerZones (const juce::File& preset)
{
    std::vector<Zone> zones;
    // An EXPECT rather than an ASSERT: a file that fails the strict check is still parsed, so its
    // zones are checked as well.
    EXPECT_EQ (strictXmlError (preset), "") << preset.getFileName();
    const auto xml = juce::XmlDocument::parse (preset);
    // No zones are returned for an unreadable file or a wrong root, and callers then fail on the
    // zone count.
    if (xml == nullptr || ! xml->hasTagName ("DecentSampler"))
        return zones;
    // Only <sample> elements inside <group> inside <groups> are read; samples anywhere else are
    // not seen.
    for (auto* groups : xml->getChildWithTagNameIterator ("groups"))
        for (auto* group : groups->getChildWithTagNameIterator ("group"))
            for (auto* sample : group->getChildWithTagNameIterator ("sample"))
            {
                // A sample's own attribute wins over its group's.
                const auto attr = [&] (const char* name, const juce::String& fallback)
                {
                    // Lookup order is the sample's attribute, then the group's, then the fallback.
                    // Example: group loVel="43" with a sample that has none gives 43.
                    return sample->getStringAttribute (name, group->getStringAttribute (name, fallback));
                };
                Zone z;
                // The path comes from the sample alone, with no group fallback.
                z.file = sample->getStringAttribute ("path");
                z.loVel = attr ("loVel", "0").getIntValue();
                z.hiVel = attr ("hiVel", "127").getIntValue();
                z.loKey = attr ("loNote", "0").getIntValue();
                z.hiKey = attr ("hiNote", "127").getIntValue();
                // Fallback -1 cannot equal any valid root key, so a missing rootNote fails the
                // root check.
                z.rootKey = attr ("rootNote", "-1").getIntValue();
                z.seqLength = attr ("seqLength", "0").getIntValue();
                z.seqPosition = attr ("seqPosition", "1").getIntValue();
                // Fallback "always" makes a missing seqMode fail the round_robin expectation.
                z.seqMode = attr ("seqMode", "always");
                // ampVelTrack is a 0..1 fraction, scaled here to the SFZ percentage. A missing
                // value gives 1, which becomes 100.
                z.velTrack = 100.0 * attr ("ampVelTrack", "1").getDoubleValue();
                // Only the exact text "true" enables the loop.
                z.looped = attr ("loopEnabled", "false") == "true";
                z.loopStart = attr ("loopStart", "-1").getIntValue();
                // loopEnd is taken as the last frame, the same as SFZ loop_end, so both formats
                // must write the inclusive end.
                z.loopLast = attr ("loopEnd", "-1").getIntValue();
                z.release = attr ("release", "0").getDoubleValue();
                zones.push_back (z);
            }
    return zones;
}

struct Cell { int column, row; };

// Cells of the current grid that hold a capture, column by column.
std::vector<Cell> occupiedCells (const Processor& p)
{
    std::vector<Cell> cells;
    // The snapshot is indexed with a row stride of 12 whatever the current size; a non-negative
    // entry counts as a capture.
    const auto matrix = p.getMatrixSnapshot();
    // Bounds come from the current dimensions, so after a shrink only cells inside the smaller
    // grid are reported.
    for (int c = 0; c < p.getVelocityLayers(); ++c)
        for (int r = 0; r < p.getRoundRobins(); ++r)
            if (matrix[(size_t) (c + r * 12)] >= 0)
                cells.push_back ({ c, r });
    return cells;
}

// Both presets play exactly `written`: one velocity range per written column, tiling 1..127
// evenly and rising with the column; its rows in turn; every file there and the cell it claims.
void expectPresetsPlay (const juce::File& folder, const juce::String& base, const std::vector<Cell>& written,
                        const Processor& p, int rootKey = 60)
{
    // A std::map keeps the columns in ascending order, which the pairing with velocity layers
    // below relies on.
    std::map<int, std::vector<int>> rowsOfColumn;
    for (const auto& cell : written)
        rowsOfColumn[cell.column].push_back (cell.row);

    // Both formats go through identical checks, so they must describe the same grid.
    for (const auto& [format, zones] : { std::pair { "sfz", sfzZones (folder.getChildFile (base + ".sfz")) },
                                         std::pair { "dspreset", decentSamplerZones (folder.getChildFile (base + ".dspreset")) } })
    {
        SCOPED_TRACE (format);
        // Exactly one zone for each written cell, so no zone may point at a file that was not
        // saved.
        ASSERT_EQ (zones.size(), written.size());

        std::map<int, std::vector<Zone>> byLoVel;
        for (const auto& z : zones)
        {
            // Every zone has velTrack 0, so velocity only selects a layer and never scales its
            // level.
            EXPECT_EQ (z.velTrack, 0.0);
            EXPECT_EQ (z.loKey, 0);
            EXPECT_EQ (z.hiKey, 127);
            EXPECT_EQ (z.rootKey, rootKey);
            EXPECT_EQ (z.seqMode, "round_robin");
            // Zones sharing a loVel form one layer.
            byLoVel[z.loVel].push_back (z);
        }
        // One layer per written column, so a column with no written files gets no velocity range.
        ASSERT_EQ (byLoVel.size(), rowsOfColumn.size());

        // Ranges must start at velocity 1, so velocity 0 is left uncovered. smallest and largest
        // track the range widths.
        int nextLo = 1, smallest = 128, largest = 0;
        // Layers (by ascending loVel) and columns (by ascending index) are walked in step, so the
        // lowest range must belong to the lowest written column.
        auto column = rowsOfColumn.begin();
        for (auto& [lo, layer] : byLoVel)
        {
            // Each range starts right after the previous one ends, leaving no gap or overlap.
            EXPECT_EQ (lo, nextLo);
            // Widths are hi - lo + 1. For three columns, 42, 42 and 43 pass, while 40, 44 and 43
            // fail the check at the end.
            const int hi = layer.front().hiVel;
            smallest = std::min (smallest, hi - lo + 1);
            largest = std::max (largest, hi - lo + 1);
            nextLo = hi + 1;

            const auto& rows = column->second;
            // Sorting by seqPosition pairs the i-th zone with the i-th row written in that column.
            std::sort (layer.begin(), layer.end(), [] (const Zone& a, const Zone& b) { return a.seqPosition < b.seqPosition; });
            ASSERT_EQ (layer.size(), rows.size());
            for (size_t i = 0; i < layer.size(); ++i)
            {
                const auto& z = layer[i];
                EXPECT_EQ (z.hiVel, hi);
                // seqLength is the number of rows written in this column, not the grid's row
                // count. A column with one of its two files blocked therefore has length 1.
                EXPECT_EQ (z.seqLength, (int) rows.size());
                EXPECT_EQ (z.seqPosition, (int) i + 1);
                EXPECT_EQ (z.file, ventora::exportFileName (ventora::exportBaseName (base), column->first, rows[i]));

                // The file is there, beside the preset, and holds that cell's capture.
                const auto file = folder.getChildFile (z.file);
                EXPECT_TRUE (file.existsAsFile()) << z.file;
                juce::WavAudioFormat wav;
                // The released stream is handed over to the format; the flag asks it to delete the
                // stream if opening fails.
                std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
                ASSERT_NE (reader, nullptr) << z.file;
                // A file counts as the cell's own when its length matches that cell's capture.
                EXPECT_EQ (reader->lengthInSamples, captureInCell (p, column->first, rows[i]).audio.getNumSamples()) << z.file;
            }
            ++column;
        }
        // The last range must end at exactly 127.
        EXPECT_EQ (nextLo, 128);
        // Widths may differ by at most one velocity, so the split is as even as whole numbers
        // allow.
        EXPECT_LE (largest - smallest, 1);
    }
}

std::unique_ptr<Processor> processorWithClicks (int count, int columns, int rows)
{
    auto p = makePrepared (44100.0, 1);
    p->setMatrixDimensions (columns, rows);
    // The processor is set to listen before the clicks are fed.
    p->setListening (true);
    std::vector<float> amplitudes;
    for (int i = 0; i < count; ++i)
        amplitudes.push_back (0.05f + 0.9f * (float) ((i * 37) % count) / (float) count); // distinct, shuffled
    feed (*p, clickTrain (1, amplitudes));
    // Each click must yield exactly one capture.
    EXPECT_EQ (p->getNumCaptures(), count);
    return p;
}
} // namespace

TEST (Presets, DescribeTheGridThatWasSaved)
{
    // An empty shrinkTo value-initialises to {0, 0}, which means no shrink.
    struct Case { const char* name; int captures, columns, rows, shrinkTo[2]; };
    const Case cases[] = {
        { "1 x 1", 1, 1, 1, {} },
        { "3 x 2 full", 6, 3, 2, {} },
        { "12 x 5 full", 60, 12, 5, {} },
        { "5 x 5, last layer part-filled", 22, 5, 5, {} },
        { "shrunk after capturing", 10, 12, 5, { 3, 2 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        auto p = processorWithClicks (c.captures, c.columns, c.rows);
        // Shrinking after capturing is tested to check that export follows the current grid, as
        // occupiedCells reads it.
        if (c.shrinkTo[0] > 0)
            p->setMatrixDimensions (c.shrinkTo[0], c.shrinkTo[1]);
        juce::String message;
        EXPECT_TRUE (p->exportSamplesToFolder (temp.root, "kit", message));
        expectPresetsPlay (temp.root, "kit", occupiedCells (*p), *p);
    }
}

TEST (Presets, ReferenceOnlyTheFilesThatWereWritten)
{
    TempFolder temp;
    auto p = processorWithClicks (6, 3, 2);
    // A directory placed where a WAV would go blocks that one file. kit_v01_rr02 is column 0, row
    // 1, so that cell is missing from the written list below.
    const auto blocker = temp.root.getChildFile ("kit_v01_rr02.wav");
    blocker.getChildFile ("keep").createDirectory();

    juce::String message;
    EXPECT_FALSE (p->exportSamplesToFolder (temp.root, "kit", message));
    EXPECT_EQ (message, "Saved 5 / 6 WAV files");
    expectPresetsPlay (temp.root, "kit", { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 2, 0 }, { 2, 1 } }, *p);

    // A column none of whose files were written is left out, and the ranges tile without it.
    TempFolder other;
    // Both files of column 1 are blocked, so the two remaining columns must tile 1..127 on their
    // own.
    for (const char* name : { "kit_v02_rr01.wav", "kit_v02_rr02.wav" })
        other.root.getChildFile (name).getChildFile ("keep").createDirectory();
    EXPECT_FALSE (p->exportSamplesToFolder (other.root, "kit", message));
    expectPresetsPlay (other.root, "kit", { { 0, 0 }, { 0, 1 }, { 2, 0 }, { 2, 1 } }, *p);
}

TEST (Presets, NamesThatEachFormatMustCarry)
{
    auto p = processorWithClicks (3, 2, 2);
    // Each name carries characters with meaning in XML or in SFZ; files and presets are expected
    // under the legal name derived from it.
    for (const char* base : { "Kick & Snare", "Grüße 東京", "a=b", "x#y", "<tag>", "say \"hi\"", "p&q=r <s>", "it's" })
    {
        SCOPED_TRACE (base);
        TempFolder temp;
        juce::String message;
        EXPECT_TRUE (p->exportSamplesToFolder (temp.root, base, message));
        EXPECT_EQ (message, "Saved 3 / 3 WAV files");
        const auto legal = ventora::exportBaseName (base);
        expectPresetsPlay (temp.root, legal, occupiedCells (*p), *p);
    }
}

TEST (Presets, ANameSfzCannotCarryFailsAloudAndTheRestIsWritten)
{
    // A space, a word and "=" inside a sample path read as a further opcode in SFZ players.
    auto p = processorWithClicks (3, 2, 2);
    TempFolder temp;
    // exportSamples returns a result with a message and a failure list instead of filling a
    // message string.
    const auto result = p->exportSamples (temp.root, "take p=1");
    EXPECT_EQ (result.message, "Saved 3 / 3 WAV files; take p=1.sfz not written");
    EXPECT_FALSE (result.everythingWritten());
    // The failure text names the sample path that SFZ cannot hold.
    EXPECT_TRUE (result.failures.joinIntoString ("\n").contains ("take p=1_v01_rr01.wav")) << result.failures.joinIntoString ("\n");
    EXPECT_FALSE (temp.root.getChildFile ("take p=1.sfz").exists());
    // The DecentSampler preset is still written with all three zones.
    ASSERT_EQ (decentSamplerZones (temp.root.getChildFile ("take p=1.dspreset")).size(), 3u);
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0); // every capture reached the disk
}

TEST (Presets, ANameXmlCannotCarryLeavesOutTheDecentSamplerPreset)
{
    struct Case { juce::String base; const char* why; };
    // BEL, U+FFFE and U+FFFF are not allowed in XML 1.0 documents, so only the DecentSampler
    // preset is affected.
    const Case cases[] {
        { juce::String ("bell") + juce::String::charToString (7), "a control character" },
        { "nc" + juce::String::charToString (0xfffe), "a character XML cannot hold (U+FFFE)" },
        { "nc" + juce::String::charToString (0xffff), "a character XML cannot hold (U+FFFF)" },
    };
    auto p = processorWithClicks (2, 2, 1);
    // Only the DecentSampler preset is requested, so its failure is the only one reported.
    ventora::ExportOptions dsOnly;
    dsOnly.writeSfz = false;
    dsOnly.writeSoundFont = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        TempFolder temp;
        const auto result = p->exportSamples (temp.root, c.base, dsOnly);
        const auto legal = ventora::exportBaseName (c.base);
        EXPECT_EQ (result.message, "Saved 2 / 2 WAV files; " + legal + ".dspreset not written");
        EXPECT_EQ (result.failures.joinIntoString ("\n"), legal + ".dspreset: " + legal + "_v01_rr01.wav has " + c.why);
        // Exactly two files remain: the WAVs. No partial preset and no temporary file is left
        // behind.
        EXPECT_EQ (temp.root.getNumberOfChildFiles (juce::File::findFiles, "*"), 2); // the WAVs, no temporary file
    }
}

TEST (Presets, RootKeyAndChoiceOfFormats)
{
    auto p = processorWithClicks (4, 2, 2);
    TempFolder temp;
    ventora::ExportOptions options;
    // The requested root key must appear in both presets in place of the default 60.
    options.rootKey = 36;
    EXPECT_TRUE (p->exportSamples (temp.root, "bass", options).everythingWritten());
    expectPresetsPlay (temp.root, "bass", occupiedCells (*p), *p, 36);

    options.writeSfz = false;
    // The subfolder does not exist beforehand; the checks below expect the export to create it.
    const auto result = p->exportSamples (temp.root.getChildFile ("ds only"), "bass", options);
    EXPECT_EQ (result.message, "Saved 4 / 4 WAV files");
    EXPECT_FALSE (temp.root.getChildFile ("ds only/bass.sfz").exists());
    EXPECT_TRUE (temp.root.getChildFile ("ds only/bass.dspreset").existsAsFile());
}

TEST (Presets, APresetThatCannotBeWrittenJoinsTheMessage)
{
    auto p = processorWithClicks (2, 2, 1);
    TempFolder temp;
    // A directory named kit.dspreset makes that preset unwritable.
    temp.root.getChildFile ("kit.dspreset").getChildFile ("keep").createDirectory();
    juce::String message;
    EXPECT_FALSE (p->exportSamplesToFolder (temp.root, "kit", message));
    EXPECT_EQ (message, "Saved 2 / 2 WAV files; kit.dspreset not written");
    // The SFZ is still written, and the blocking directory and its contents are left untouched.
    EXPECT_TRUE (temp.root.getChildFile ("kit.sfz").existsAsFile());
    EXPECT_TRUE (temp.root.getChildFile ("kit.dspreset/keep").isDirectory());
}

TEST (Presets, DecentSamplerPlaysAHitToItsEndAfterANoteOff)
{
    // Captures of different lengths: each group's release outlasts its longest sample a
    // hundredfold, linear, from a full sustain, so a note-off takes at most 1 % off its end.
    auto p = processorWithClicks (6, 3, 2);
    TempFolder temp;
    ASSERT_TRUE (p->exportSamples (temp.root, "kit").everythingWritten());
    const auto xml = juce::XmlDocument::parse (temp.root.getChildFile ("kit.dspreset"));
    ASSERT_NE (xml, nullptr);
    int groups = 0;
    for (auto* group : xml->getChildByName ("groups")->getChildIterator())
    {
        ++groups;
        double longest = 0.0;
        for (auto* sample : group->getChildIterator())
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> reader (
                wav.createReaderFor (temp.root.getChildFile (sample->getStringAttribute ("path")).createInputStream().release(), true));
            ASSERT_NE (reader, nullptr);
            // Duration in seconds is the frame count divided by the sample rate.
            longest = std::max (longest, (double) reader->lengthInSamples / reader->sampleRate);
        }
        EXPECT_EQ (group->getStringAttribute ("attack"), "0");
        EXPECT_EQ (group->getStringAttribute ("sustain"), "1");
        EXPECT_EQ (group->getStringAttribute ("releaseCurve"), "0");
        const double release = group->getDoubleAttribute ("release");
        // The release lies in [100 x longest, 100 x longest + 1). Example: a longest sample of
        // 0.05 s needs a release from 5 s up to just under 6 s.
        EXPECT_GE (release, 100.0 * longest);
        EXPECT_LT (release, 100.0 * longest + 1.0);
        // With a linear fall from sustain 1, the level lost by the sample's end is longest /
        // release, which here must be at most 0.01.
        EXPECT_GE (1.0 - longest / release, 0.99);
    }
    // One group per velocity layer: three columns give three groups.
    EXPECT_EQ (groups, 3);
}

TEST (Presets, DecentSamplerRootNotesStayWithinItsRange)
{
    const std::vector<ventora::PresetLayer> layers { { 1, 127, { "a.wav" }, 0.5 } };
    // Keys 0 and 128 are both rejected by the DecentSampler writer: it returns empty text and an
    // error naming the range.
    for (const int key : { 0, 128 })
    {
        juce::String error;
        EXPECT_EQ (ventora::makeDecentSampler (layers, key, "kit", error), "");
        EXPECT_TRUE (error.contains ("1..127")) << error;
    }
    juce::String error;
    EXPECT_NE (ventora::makeDecentSampler (layers, 1, "kit", error), "");
    EXPECT_EQ (error, "");
    EXPECT_NE (ventora::makeSfz (layers, 0, "kit", error), ""); // SFZ takes key 0
}

TEST (InstrumentPresets, KeyZonesReachHalfwayToTheNeighbours)
{
    // Each expected zone is a triple of key, lowest key and highest key.
    struct Case { std::vector<int> keys; std::vector<std::array<int, 3>> zones; };
    // The boundary is the midpoint between neighbours. For 36 and 39 it is 37.5, so 37 goes to 36
    // and 38 to 39. Input order does not matter, duplicates collapse, and the outer zones reach 0
    // and 127.
    const Case cases[] = {
        { { 60 }, { { 60, 0, 127 } } },
        { { 36, 39, 42 }, { { 36, 0, 37 }, { 39, 38, 40 }, { 42, 41, 127 } } },
        { { 40, 36 }, { { 36, 0, 38 }, { 40, 39, 127 } } },               // even gap: the middle key to the lower
        { { 60, 61, 60 }, { { 60, 0, 60 }, { 61, 61, 127 } } },            // neighbours, a duplicate
        { { 0, 127 }, { { 0, 0, 63 }, { 127, 64, 127 } } },
        { { 21, 108 }, { { 21, 0, 64 }, { 108, 65, 127 } } },
        { {}, {} },
    };
    for (const auto& c : cases)
    {
        const auto zones = ventora::keyZones (c.keys);
        ASSERT_EQ (zones.size(), c.zones.size());
        for (size_t i = 0; i < zones.size(); ++i)
        {
            SCOPED_TRACE (c.zones[i][0]);
            EXPECT_EQ (zones[i].key, c.zones[i][0]);
            EXPECT_EQ (zones[i].loKey, c.zones[i][1]);
            EXPECT_EQ (zones[i].hiKey, c.zones[i][2]);
        }
    }
}

TEST (InstrumentPresets, VelocityRangesFollowTheVelocitiesSent)
{
    struct Case { std::vector<int> sent; std::vector<std::pair<int, int>> ranges; };
    // Ascending, distinct, known velocities become the upper ends of the ranges, with the top one
    // raised to 127. Any missing, descending or repeated velocity falls back to an even split,
    // giving 1..63 and 64..127 for two layers.
    const Case cases[] = {
        { { 32, 64, 96, 127 }, { { 1, 32 }, { 33, 64 }, { 65, 96 }, { 97, 127 } } },
        { { 100 }, { { 1, 127 } } },
        { { 1, 127 }, { { 1, 1 }, { 2, 127 } } },
        { { 40, 90 }, { { 1, 40 }, { 41, 127 } } },              // the top layer reaches 127
        { { 64, -1 }, { { 1, 63 }, { 64, 127 } } },              // a layer without its velocity: even
        { { 90, 40 }, { { 1, 63 }, { 64, 127 } } },              // not ascending: even
        { { 50, 50 }, { { 1, 63 }, { 64, 127 } } },
    };
    for (const auto& c : cases)
    {
        const auto ranges = ventora::velocityRanges (c.sent);
        ASSERT_EQ (ranges.size(), c.ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i)
        {
            EXPECT_EQ (ranges[i].loVel, c.ranges[i].first) << i;
            EXPECT_EQ (ranges[i].hiVel, c.ranges[i].second) << i;
        }
    }
}

namespace
{
// A constant tone of `seconds`, level by key and layer so every file is told apart.
std::shared_ptr<const juce::AudioBuffer<float>> toneFor (int key, int layer, int rr)
{
    // 2205 frames, which is 0.05 s at 44100 Hz, plus 10 per round robin, so round robins differ in
    // length. The level is 0.001 x (key + 1) + 0.1 x layer; for example key 60, layer 1 gives
    // 0.161.
    auto audio = std::make_shared<juce::AudioBuffer<float>> (1, 2205 + 10 * rr);
    audio->clear();
    for (int i = 0; i < audio->getNumSamples(); ++i)
        audio->setSample (0, i, 0.001f * (float) (key + 1) + 0.1f * (float) layer);
    return audio;
}
} // namespace

TEST (InstrumentPresets, EveryKeyAndVelocityPlaysTheRightFiles)
{
    // Keys 9, 60 and 100 (names must still sort), two layers sent at 40 and 100, two round
    // robins; key 60 lost its loud layer to a silent note, key 100 its second round robin there.
    struct Planned { int key, layer, rr; };
    // 3 keys x 2 layers x 2 round robins is 12 cells. Removing key 60's loud layer (2) and one
    // round robin of key 100's loud layer (1) leaves 9.
    std::vector<Planned> planned;
    for (int key : { 9, 60, 100 })
        for (int layer = 0; layer < 2; ++layer)
            for (int rr = 0; rr < 2; ++rr)
                if (! (key == 60 && layer == 1) && ! (key == 100 && layer == 1 && rr == 1))
                    planned.push_back ({ key, layer, rr });

    std::vector<ventora::ExportCell> cells;
    // Cells are handed over in reverse, so the writer must not rely on their order.
    for (auto it = planned.rbegin(); it != planned.rend(); ++it) // any order
        cells.push_back ({ toneFor (it->key, it->layer, it->rr), 44100.0, it->layer, it->rr, it->key });

    TempFolder temp;
    ventora::ExportOptions options;
    // Layers sent at 40 and 100 give ranges 1..40 and 41..127.
    options.velocitiesSent = { 40, 100 };
    const auto result = ventora::writeExport (temp.root, "Organ", cells, options);
    ASSERT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");

    // Names sort as key, layer, round robin.
    juce::StringArray names;
    for (const auto& p : planned)
        names.add (ventora::exportFileName ("Organ", p.key, p.layer, p.rr));
    auto sorted = names;
    // planned is built key, layer, round robin ascending; the names must already be in that order
    // when sorted case-sensitively, which the zero-padded k009 makes possible.
    sorted.sort (false);
    EXPECT_EQ (sorted, names);
    EXPECT_EQ (names[0], "Organ_k009_v01_rr01.wav");
    for (const auto& name : names)
        EXPECT_TRUE (temp.root.getChildFile (name).existsAsFile()) << name;

    // Which files a player holds for key k at velocity v: those of the nearest sampled key
    // (the lower one in a tie), in the layer whose range holds v.
    const auto expectedFiles = [&] (int k, int v)
    {
        // The midpoint between 9 and 60 is 34.5, so keys up to 34 go to 9. Between 60 and 100 the
        // gap is even, so the middle key 80 goes to the lower key, 60.
        const int key = k <= 34 ? 9 : k <= 80 ? 60 : 100;
        // Key 60 has only layer 0, which must cover every velocity; the other keys switch layers
        // above 40.
        const int layer = key == 60 ? 0 : (v <= 40 ? 0 : 1);
        juce::StringArray files;
        for (const auto& p : planned)
            if (p.key == key && p.layer == layer)
                files.add (ventora::exportFileName ("Organ", p.key, p.layer, p.rr));
        return std::pair { key, files };
    };

    for (const auto& [format, zones] : { std::pair { "sfz", sfzZones (temp.root.getChildFile ("Organ.sfz")) },
                                         std::pair { "dspreset", decentSamplerZones (temp.root.getChildFile ("Organ.dspreset")) } })
    {
        SCOPED_TRACE (format);
        EXPECT_EQ (zones.size(), planned.size());
        // Every key 0..127 at every velocity 1..127 is checked, 16256 pairs per format.
        for (int k = 0; k <= 127; ++k)
            for (int v = 1; v <= 127; ++v)
            {
                juce::StringArray files;
                int root = -1;
                for (const auto& z : zones)
                    if (z.loKey <= k && k <= z.hiKey && z.loVel <= v && v <= z.hiVel)
                    {
                        // Matching files are gathered by their round robin position.
                        files.set (z.seqPosition - 1, z.file);
                        // k100_v02 has a single round robin, so its sequence length is 1.
                        EXPECT_EQ (z.seqLength, z.file.contains ("k100_v02") ? 1 : 2);
                        EXPECT_EQ (z.seqMode, "round_robin");
                        EXPECT_EQ (z.velTrack, 0.0);
                        root = z.rootKey;
                    }
                const auto [key, expected] = expectedFiles (k, v);
                // Exact equality means no extra zone may overlap the expected one, and none may be
                // missing.
                ASSERT_EQ (files, expected) << "key " << k << " velocity " << v;
                ASSERT_EQ (root, key) << "key " << k << " velocity " << v;
            }
    }
}

TEST (InstrumentPresets, AKeyedNameLeavesRoomForTheKey)
{
    // 240 bytes in 120 characters (the legal name keeps 128): room for "_v12_rr05.wav", not
    // for "_k127_v12_rr05.wav".
    const auto twoByte = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"));
    const auto name = juce::String::repeatedString (twoByte, 120);
    EXPECT_EQ (ventora::exportBaseNameProblem (name), "");
    // With a key in the name the limit is 237 bytes.
    EXPECT_TRUE (ventora::exportBaseNameProblem (name, true).startsWith ("too long: 240 bytes, at most 237"))
        << ventora::exportBaseNameProblem (name, true);
    // Dropping two characters removes 4 bytes, leaving 236, which fits the keyed limit.
    EXPECT_EQ (ventora::exportBaseNameProblem (name.substring (2), true), "");
}

TEST (InstrumentPresets, SustainedNotesLoopInEveryFormatAndTheRestStayOneShots)
{
    // Key 60 sustains (a loop in each round robin), key 72 decays (none).
    std::vector<ventora::ExportCell> cells;
    for (int rr = 0; rr < 2; ++rr)
    {
        ventora::ExportCell looped { toneFor (60, 0, rr), 48000.0, 0, rr, 60 };
        // The loop start differs by round robin (400 and 401), so each file's loop can be told
        // apart; the end, 1800, is one past the last frame.
        looped.loop = { 400 + rr, 1800 };
        cells.push_back (looped);
        cells.push_back ({ toneFor (72, 0, rr), 48000.0, 0, rr, 72 });
    }
    TempFolder temp;
    ventora::ExportOptions options;
    options.velocitiesSent = { 100 };
    const auto result = ventora::writeExport (temp.root, "Pad", cells, options);
    ASSERT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");

    // The WAV's sampler chunk carries the key and the loop, its end the loop's last frame.
    for (const auto& cell : cells)
    {
        const auto name = ventora::exportFileName ("Pad", cell.key, 0, cell.roundRobinIndex);
        SCOPED_TRACE (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (temp.root.getChildFile (name).createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, cell.audio->getNumSamples());
        EXPECT_EQ (reader->metadataValues["MidiUnityNote"], juce::String (cell.key));
        // Only looped cells carry a sample loop; the others report none.
        EXPECT_EQ (reader->metadataValues["NumSampleLoops"], cell.loop.isValid() ? "1" : "0");
        if (cell.loop.isValid())
        {
            EXPECT_EQ (reader->metadataValues["Loop0Start"], juce::String (cell.loop.start));
            // The WAV stores the inclusive last frame, so 1800 becomes 1799.
            EXPECT_EQ (reader->metadataValues["Loop0End"], juce::String (cell.loop.end - 1));
            EXPECT_EQ (reader->metadataValues["Loop0Type"], "0");
        }
    }

    for (const auto& [format, zones] : { std::pair { "sfz", sfzZones (temp.root.getChildFile ("Pad.sfz")) },
                                         std::pair { "dspreset", decentSamplerZones (temp.root.getChildFile ("Pad.dspreset")) } })
    {
        SCOPED_TRACE (format);
        ASSERT_EQ (zones.size(), cells.size());
        for (const auto& z : zones)
        {
            SCOPED_TRACE (z.file);
            // Key 60 identifies the sustained cells in both formats.
            const bool sustained = z.rootKey == 60;
            EXPECT_EQ (z.looped, sustained);
            if (sustained)
            {
                // seqPosition 1 is round robin 0, whose loop starts at 400.
                EXPECT_EQ (z.loopStart, 400 + z.seqPosition - 1);
                EXPECT_EQ (z.loopLast, 1799);
            }
        }
    }
    // At key-up a looped group releases in about the time its recorded release took (9 ms
    // after the loop here); a one-shot's release outlasts its sample many times over.
    const auto ds = decentSamplerZones (temp.root.getChildFile ("Pad.dspreset"));
    for (const auto& z : ds)
    {
        if (z.rootKey == 60)
            EXPECT_LT (z.release, 0.05) << z.file;
        else
            EXPECT_GE (z.release, 100.0 * 2200.0 / 48000.0) << z.file;
    }
    for (const auto& z : sfzZones (temp.root.getChildFile ("Pad.sfz")))
    {
        // In SFZ only the looped regions' release is checked.
        if (z.rootKey == 60)
        {
            EXPECT_GE (z.release, 100.0 * 0.01) << "a looped region's release dims its recorded release by at most 1 %";
        }
    }
}
