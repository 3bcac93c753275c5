// ventora-slice: runs the app's own capture engine over a recording of hits and
// exports the grid, so the result is what the app would have captured live.

#include "RecordingSlicer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <unistd.h>

namespace
{
// Exit statuses as the usage text lists them; fail() returns exitUsage for refused input and for
// failed reads too, and --help and --version return exitWritten.
constexpr int exitWritten = 0;
constexpr int exitNothingWritten = 1;
constexpr int exitUsage = 2;

// Printed by --help and -h, and after any UsageError, where it follows the error text.
const char* const usageText =
    "usage: ventora-slice INPUT --out DIR [options]\n"
    "\n"
    "Slices a recording of single hits with Ventora Sampler's capture engine and\n"
    "saves the grid as 24-bit WAV files named BASE_vNN_rrMM.wav, with BASE.sfz,\n"
    "BASE.dspreset (DecentSampler) and BASE.sf2 (SoundFont) that play them as an\n"
    "instrument.\n"
    "\n"
    "  INPUT               a mono or stereo WAV, AIFF, FLAC or Ogg Vorbis file\n"
    "  --out DIR           folder for the WAV files (created when missing); files of the\n"
    "                      same names are replaced, and the count is reported\n"
    "  --base NAME         start of every file name (default: INPUT's name without extension)\n"
    "  --columns N         velocity layers, 1..12 (default 12; clamped like the app)\n"
    "  --rows N            round robins, 1..5 (default 5; clamped like the app)\n"
    "  --retrigger-ms N    retrigger time, 20..500 ms (default 70; clamped like the app)\n"
    "  --block-size N      samples per processing block, 1..1048576 (default 512)\n"
    "  --instrument LIST   presets written beside the WAV files, from sfz, dspreset, sf2\n"
    "                      and h2drumkit (a Hydrogen kit, for --sort sound only), all of\n"
    "                      them by default; none for WAV files only\n"
    "  --loudness MODE     as-played (the default: the levels as captured), instrument\n"
    "                      (one gain for all, the loudest peaking at -1 dBFS), or\n"
    "                      lufs:L (each sample at L LUFS, -60..0; velocity then sets the\n"
    "                      level in the presets)\n"
    "  --sort MODE         loudness (the default: one sound, one grid), pitch (each\n"
    "                      capture on the key of its pitch, tuned, BASE_kKEY_vNN_rrMM.wav),\n"
    "                      or sound[:N] (captures grouped by sound, N groups or as many as\n"
    "                      found, one key each from 36 up, and a Hydrogen kit BASE.h2drumkit);\n"
    "                      every key gets the --columns x --rows grid\n"
    "  --root-key N        MIDI note the presets play the samples at their own pitch,\n"
    "                      0..127 (default 60, middle C); DecentSampler takes 1..127\n"
    "  --json              print the result as JSON\n"
    "  --help              show this text\n"
    "  --version           print the version\n"
    "\n"
    "Exit status: 0 when files were written, 1 when there was nothing to save or not\n"
    "every file was written, 2 for usage errors and unreadable input (then nothing is\n"
    "written).\n";

// Text for a terminal: control characters in a name (an escape sequence, say) shown as \xNN
// rather than sent to it.
juce::String printable (const juce::String& text)
{
    // Walks the text by code point: those below 0x20 and 0x7f become a backslash, x and two hex
    // digits, so ESC (0x1b) prints as \x1b, and all other characters are copied as they are.
    juce::String shown;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        shown << (*p < 0x20 || *p == 0x7f ? "\\x" + juce::String::toHexString ((int) *p).paddedLeft ('0', 2) : juce::String::charToString (*p));
    return shown;
}

// Parsed command line; the defaults here are the ones the usage text names.
struct Options
{
    juce::File input, outDir;
    juce::String base;
    // Records whether --base was given, so the default can be taken from INPUT after parsing and a
    // bad base can be blamed on the right source in the error text.
    bool hasBase = false;
    int columns = 12, rows = 5, retriggerMs = 70, blockSize = 512;
    bool json = false;
    // All preset kinds start on; --instrument clears all four before setting the ones it lists.
    bool sfz = true, dspreset = true, sf2 = true, h2drumkit = true;
    ventora::LoudnessChoice loudness;
    ventora::SortChoice sort;
    int rootKey = 60;
};

// Thrown by parseArguments and caught in run, which prints the text and then the usage.
struct UsageError { juce::String text; };

// Accepts optional leading signs, then digits only; more than 9 characters is refused, so the
// value stays under 1,000,000,000 and fits an int ("-12345678" passes, "1234567890" does not).
std::optional<int> parseInt (const juce::String& text)
{
    const auto t = text.trim();
    if (t.isEmpty() || ! t.trimCharactersAtStart ("-+").containsOnly ("0123456789") || t.length() > 9)
        return std::nullopt;
    return t.getIntValue();
}

Options parseArguments (const juce::StringArray& args)
{
    // The flags track whether INPUT and --out appeared, because an empty File cannot tell that
    // apart.
    Options o;
    bool haveInput = false, haveOut = false;

    // An empty value is a mistake (an unset variable, say), never a choice.
    auto valueOf = [&] (int& i) -> juce::String
    {
        // The flag is the last argument, so there is no value to take.
        if (i + 1 >= args.size())
            throw UsageError { args[i] + " needs a value" };
        if (args[i + 1].isEmpty())
            throw UsageError { args[i] + " needs a value, got an empty one" };
        // Advancing the caller's index consumes the value, so the loop does not read it again as
        // an argument.
        return args[++i];
    };
    auto intValueOf = [&] (int& i) -> int
    {
        // The flag is copied before valueOf advances i; after that, args[i] is the rejected value
        // that the message quotes.
        const auto flag = args[i];
        const auto v = parseInt (valueOf (i));
        if (! v)
            throw UsageError { flag + " needs a whole number, got '" + args[i] + "'" };
        return *v;
    };

    // Branch order matters: known flags first, then anything else starting with "-" (but not "-"
    // alone) is unknown, then empty arguments, then the first plain argument becomes INPUT and any
    // second one is an error.
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // Relative paths resolve against the working directory; a repeated --out keeps the last
        // value.
        if (a == "--out")                 { o.outDir = juce::File::getCurrentWorkingDirectory().getChildFile (valueOf (i)); haveOut = true; }
        else if (a == "--base")           { o.base = valueOf (i); o.hasBase = true; }
        else if (a == "--columns")        o.columns = intValueOf (i);
        else if (a == "--rows")           o.rows = intValueOf (i);
        else if (a == "--retrigger-ms")   o.retriggerMs = intValueOf (i);
        else if (a == "--block-size")
        {
            o.blockSize = intValueOf (i);
            // 1 << 20 is 1048576, the upper end the usage text gives.
            if (o.blockSize < 1 || o.blockSize > (1 << 20))
                throw UsageError { "--block-size must be 1..1048576, got " + juce::String (o.blockSize) };
        }
        else if (a == "--instrument")
        {
            const auto value = valueOf (i);
            // The list replaces the defaults rather than adding to them: "--instrument sfz,sf2"
            // leaves dspreset and h2drumkit off, and "none" leaves all four off.
            o.sfz = o.dspreset = o.sf2 = o.h2drumkit = false;
            if (value != "none")
            {
                // Each item is trimmed before comparing, so "sfz, sf2" is accepted; one unknown
                // item rejects the whole value.
                for (const auto& item : juce::StringArray::fromTokens (value, ",", {}))
                {
                    if (item.trim() == "sfz")           o.sfz = true;
                    else if (item.trim() == "dspreset") o.dspreset = true;
                    else if (item.trim() == "sf2")      o.sf2 = true;
                    else if (item.trim() == "h2drumkit") o.h2drumkit = true;
                    else throw UsageError { "--instrument takes a list of sfz, dspreset, sf2 and h2drumkit, or none, got '" + value + "'" };
                }
            }
        }
        else if (a == "--root-key")
        {
            o.rootKey = intValueOf (i);
            if (o.rootKey < 0 || o.rootKey > 127)
                throw UsageError { "--root-key must be 0..127, got " + juce::String (o.rootKey) };
        }
        else if (a == "--loudness")
        {
            const auto value = valueOf (i);
            if (! ventora::parseLoudness (value, o.loudness))
                throw UsageError { "--loudness takes as-played, instrument or lufs:L with L in -60..0, got '" + value + "'" };
        }
        else if (a == "--sort")
        {
            const auto value = valueOf (i);
            if (! ventora::parseSortChoice (value, o.sort))
                throw UsageError { "--sort takes loudness, pitch, sound or sound:N with N in 1.."
                                   + juce::String (ventora::maxSoundGroups) + ", got '" + value + "'" };
        }
        else if (a == "--json")           o.json = true;
        else if (a.startsWith ("-") && a != "-")
            throw UsageError { "unknown option " + a };
        else if (a.isEmpty())
            throw UsageError { haveInput ? "unexpected empty argument" : "INPUT is empty" };
        else if (! haveInput)             { o.input = juce::File::getCurrentWorkingDirectory().getChildFile (a); haveInput = true; }
        else
            throw UsageError { "unexpected argument " + a };
    }

    if (! haveInput)
        throw UsageError { "missing INPUT" };
    if (! haveOut)
        throw UsageError { "missing --out DIR" };
    // Key 0 is refused only while the DecentSampler preset is to be written, since that format
    // takes 1..127.
    if (o.dspreset && o.rootKey == 0)
        throw UsageError { "--root-key 0 is below DecentSampler's 1..127; use --instrument sfz for key 0" };
    // The default base is INPUT's name without its extension, so "kick.wav" gives "kick".
    if (! o.hasBase)
        o.base = o.input.getFileNameWithoutExtension();
    // A non-empty answer from exportBaseNameProblem is the reason the base is unusable; it is
    // checked after the default is filled in, so a bad INPUT name is caught as well.
    if (const auto problem = ventora::exportBaseNameProblem (o.base, o.sort.isSorted()); problem.isNotEmpty())
        throw UsageError { (o.hasBase ? "--base is " : "INPUT's name, the base of every file name, is ") + problem };
    return o;
}

void showProgress (juce::int64 done, juce::int64 total)
{
    // The carriage return rewrites the same terminal line each time; the max with 1 keeps a total
    // of 0 from dividing by zero. For example, 44100 done of 441000 prints 10%.
    std::fprintf (stderr, "\rslicing: %3d%%", (int) (100 * done / std::max<juce::int64> (1, total)));
    std::fflush (stderr);
}

struct CellReport
{
    juce::String file;
    // velocity and roundRobin are counted from 1 for display.
    int velocity, roundRobin, samples;
    double milliseconds, peakDb;
};

// Maps the command-line choices onto the processor's export settings.
ventora::ExportOptions exportOptions (const Options& o)
{
    ventora::ExportOptions options;
    options.writeSfz = o.sfz;
    options.writeDecentSampler = o.dspreset;
    options.writeSoundFont = o.sf2;
    options.writeDrumKit = o.h2drumkit;
    options.loudness = o.loudness;
    options.rootKey = o.rootKey;
    return options;
}

// The cells of the grid whose files this run wrote.
std::vector<CellReport> describeGrid (const OstrelautosamplerAudioProcessor& processor, const juce::String& base,
                                      const ventora::ExportResult& exported)
{
    std::vector<CellReport> cells;
    // The grid is read from one snapshot, so every cell below refers to the same matrix.
    const auto matrix = processor.getMatrixSnapshot();
    // File names are built from the same legalised base the export uses, so they match the names
    // in exported.written.
    const auto legalBase = ventora::exportBaseName (base);
    for (int v = 0; v < processor.getVelocityLayers(); ++v)
        for (int r = 0; r < processor.getRoundRobins(); ++r)
        {
            OstrelautosamplerAudioProcessor::CaptureInfo info;
            const auto file = ventora::exportFileName (legalBase, v, r);
            // The matrix keeps 12 slots per round-robin row whatever --columns is, so velocity 3
            // of round robin 2 (v=2, r=1) is slot 14; a cell is skipped when its file was not
            // written or it holds no capture.
            if (! exported.written.contains (file) || ! processor.getCaptureInfo (matrix[(size_t) (r * 12 + v)], info))
                continue;
            // Length in ms is samples * 1000 / rate: 22050 samples at 44100 Hz give 500.0 ms. A
            // peak of 0 clamps to -200 dBFS, and 0.5 gives about -6.02.
            cells.push_back ({ file, v + 1, r + 1, info.numSamples,
                               1000.0 * info.numSamples / info.sampleRate,
                               (double) juce::Decibels::gainToDecibels (info.peak, -200.0f) });
        }
    return cells;
}

// A sorted take's keys: its name, the median of its captures' measured cents, its captures and
// the layers they fill.
struct KeyReport
{
    int key;
    juce::String name;
    std::optional<double> cents;
    int captures, layers;
};

std::vector<KeyReport> describeKeys (const OstrelautosamplerAudioProcessor& processor)
{
    std::vector<KeyReport> keys;
    // Keys, captures and grids all come from the processor's keyed take, which exists only for a
    // sorted run.
    const auto& take = processor.getKeyedTake();
    const bool pitch = take.getSortChoice().by == ventora::SortBy::pitch;
    const auto all = take.captures();
    for (const int key : take.keys())
    {
        std::vector<double> cents;
        // Collects the measured cents of every capture placed on this key; the count also gives
        // the captures column.
        for (const auto& c : all)
            if (c.note.key == key)
                cents.push_back (c.traits.pitch.cents);
        const auto grid = take.gridOf (key);
        int layers = 0;
        // Cells are stored layer-first within each round robin (layer + rr * layers); the layer
        // count is the highest layer holding any capture, plus one.
        for (int layer = 0; layer < grid.layers; ++layer)
            for (int rr = 0; rr < grid.roundRobins; ++rr)
                if (! grid.cells[(size_t) (layer + rr * grid.layers)].isEmpty())
                    layers = layer + 1;
        std::optional<double> median;
        // Cents are reported only when sorting by pitch and only for keys of 0 and above.
        if (pitch && key >= 0 && ! cents.empty())
        {
            std::sort (cents.begin(), cents.end());
            // For an even count this takes the upper middle value: {-5, 3, 7, 10} gives 7.
            median = cents[cents.size() / 2];
        }
        // A negative key gets 0 layers, and printKeys marks it as not saved.
        keys.push_back ({ key, take.nameOfKey (key), median, (int) cents.size(), key >= 0 ? layers : 0 });
    }
    return keys;
}

void printKeys (const std::vector<KeyReport>& keys)
{
    std::cout << "key  name                     cents  captures  layers\n";
    // Columns are padded to fixed widths; a negative key and missing cents both print as "-", and
    // names go through printable.
    for (const auto& k : keys)
        std::cout << juce::String (k.key >= 0 ? juce::String (k.key) : juce::String ("-")).paddedRight (' ', 5)
                  << printable (k.name).paddedRight (' ', 25)
                  << (k.cents ? juce::String (*k.cents, 1) : juce::String ("-")).paddedLeft (' ', 5)
                  << juce::String (k.captures).paddedLeft (' ', 10) << juce::String (k.layers).paddedLeft (' ', 8)
                  << (k.key < 0 ? "  (not saved)" : "") << "\n";
}

juce::var keysAsJson (const std::vector<KeyReport>& keys)
{
    juce::Array<juce::var> list;
    for (const auto& k : keys)
    {
        // Each DynamicObject is handed to a var, which keeps it alive by reference counting.
        auto* key = new juce::DynamicObject();
        // A negative key and missing cents become an empty var, which the JSON writer emits as
        // null.
        key->setProperty ("key", k.key >= 0 ? juce::var (k.key) : juce::var());
        key->setProperty ("name", k.name);
        key->setProperty ("cents", k.cents ? juce::var (*k.cents) : juce::var());
        key->setProperty ("captures", k.captures);
        key->setProperty ("layers", k.layers);
        list.add (juce::var (key));
    }
    return list;
}

// The preset files among those a save wrote.
juce::StringArray writtenPresets (const ventora::ExportResult& exported)
{
    juce::StringArray presets;
    for (const auto& name : exported.written)
        if (! name.endsWithIgnoreCase (".wav"))
            presets.add (name);
    return presets;
}

void printText (const ventora::ExportResult& exported, const ventora::SliceResult& result, const std::vector<CellReport>& cells,
                const std::vector<KeyReport>& keys)
{
    // The stop time is shown only when the grid filled before the recording ended.
    if (result.stoppedEarly)
        std::cout << "Grid full: stopped reading at " << juce::String (result.stoppedAtSeconds, 3) << " s\n";
    std::cout << printable (exported.message) << "\n";
    const auto presets = writtenPresets (exported);
    if (! presets.isEmpty())
        std::cout << "Instrument: " << printable (presets.joinIntoString (", ")) << "\n";
    // Chooses singular or plural wording from the count of files replaced.
    if (exported.filesReplaced > 0)
        std::cout << "Replaced " << exported.filesReplaced << (exported.filesReplaced == 1 ? " existing file\n" : " existing files\n");
    if (! keys.empty())
        printKeys (keys);
    for (const auto& c : cells)
        std::cout << printable (c.file) << "  " << c.samples << " samples  " << juce::String (c.milliseconds, 1) << " ms  "
                  << "peak " << juce::String (c.peakDb, 2) << " dBFS\n";
}

void printJson (const ventora::ExportResult& exported, const ventora::SliceResult& result, const std::vector<CellReport>& cells,
                const std::vector<KeyReport>& keys, const juce::File& outDir)
{
    juce::Array<juce::var> list;
    // In a sorted run the cells are empty, so "cells" is an empty array and "keys" carries the
    // report.
    for (const auto& c : cells)
    {
        auto* cell = new juce::DynamicObject();
        cell->setProperty ("file", c.file);
        cell->setProperty ("velocity", c.velocity);
        cell->setProperty ("roundRobin", c.roundRobin);
        cell->setProperty ("samples", c.samples);
        cell->setProperty ("milliseconds", c.milliseconds);
        cell->setProperty ("peakDb", c.peakDb);
        list.add (juce::var (cell));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty ("message", exported.message);
    root->setProperty ("replaced", exported.filesReplaced);
    juce::Array<juce::var> failures;
    for (const auto& f : exported.failures)
        failures.add (f);
    root->setProperty ("failures", failures);
    root->setProperty ("folder", outDir.getFullPathName());
    root->setProperty ("stoppedEarly", result.stoppedEarly);
    // stoppedAtSeconds is present only when stoppedEarly is true.
    if (result.stoppedEarly)
        root->setProperty ("stoppedAtSeconds", result.stoppedAtSeconds);
    root->setProperty ("cells", list);
    if (! keys.empty())
        root->setProperty ("keys", keysAsJson (keys));
    juce::Array<juce::var> presets;
    for (const auto& name : writtenPresets (exported))
        presets.add (name);
    root->setProperty ("presets", presets);
    std::cout << juce::JSON::toString (juce::var (root)) << "\n";
}

int fail (const juce::String& text)
{
    std::cerr << "ventora-slice: " << printable (text) << "\n";
    // Returns exitUsage, so a caller can write "return fail (...)" for any refusal.
    return exitUsage;
}

int run (const juce::StringArray& args)
{
    // Checked before parsing, so --help, -h or --version wins even when the rest of the line is
    // invalid.
    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usageText;
        return exitWritten;
    }
    if (args.contains ("--version"))
    {
        std::cout << "ventora-slice " JucePlugin_VersionString "\n";
        return exitWritten;
    }

    Options options;
    try
    {
        options = parseArguments (args);
    }
    catch (const UsageError& e)
    {
        std::cerr << "ventora-slice: " << printable (e.text) << "\n\n" << usageText;
        return exitUsage;
    }

    // existsAsFile is false for folders as well as for missing paths.
    if (! options.input.existsAsFile())
        return fail ("input file not found: " + options.input.getFullPathName());

    auto opened = ventora::openRecordingFile (options.input);
    if (opened.reader == nullptr)
        return fail (opened.error);
    if (opened.warning.isNotEmpty())
        std::cerr << "ventora-slice: warning: " << printable (opened.warning) << "\n";
    auto& reader = *opened.reader;
    // Checked only after the input has opened, so an unreadable input is reported first.
    if (options.outDir.existsAsFile())
        return fail ("output folder is a file: " + options.outDir.getFullPathName());

    OstrelautosamplerAudioProcessor processor;
    // A sorted take's worker also listens to each capture: a second buffer lets the engine read
    // on meanwhile.
    processor.setSortChoice (options.sort);
    // A sorted take asks for two recording slots, an unsorted one for one.
    ventora::prepareProcessorFor (processor, reader, options.columns, options.rows, options.retriggerMs, options.blockSize,
                                  options.sort.isSorted() ? 2 : 1);

    // Progress for long inputs, on a terminal only, about once per second of audio.
    const bool showsProgress = isatty (STDERR_FILENO) && reader.lengthInSamples > (juce::int64) (10.0 * reader.sampleRate);
    juce::int64 lastShown = 0;
    const auto result = ventora::feedRecording (processor, reader, options.blockSize, [&] (juce::int64 done, juce::int64 total)
    {
        // The line is redrawn only after at least one second of samples (sampleRate of them) since
        // the last update.
        if (showsProgress && done - lastShown >= (juce::int64) reader.sampleRate)
        {
            lastShown = done;
            showProgress (done, total);
        }
    }, opened.secondReader.get());
    if (showsProgress)
        std::fprintf (stderr, "\r              \r");
    // The engine is released before exporting, after feeding has finished.
    processor.releaseResources();
    // A failed read ends the run with status 2 before anything is exported.
    if (result.readFailed)
        return fail (ventora::describeReadFailure (options.input.getFullPathName(), result.failedAtSample, reader.sampleRate));

    // Files of the same names are replaced without a question, as command-line tools do.
    const auto exported = processor.exportSamples (options.outDir, options.base, exportOptions (options));
    // A sorted run reports its keys, an unsorted one its grid cells; the other report stays empty.
    const auto cells = options.sort.isSorted() ? std::vector<CellReport>() : describeGrid (processor, options.base, exported);
    const auto keys = options.sort.isSorted() ? describeKeys (processor) : std::vector<KeyReport>();

    if (options.json)
        printJson (exported, result, cells, keys, options.outDir);
    else
        printText (exported, result, cells, keys);
    // Files that could not be written go to stderr in both text and JSON mode, after the main
    // output.
    for (const auto& failure : exported.failures)
        std::cerr << "ventora-slice: not written: " << printable (failure) << "\n";

    // Status 1 covers both an export with nothing to save and one that wrote only part of its
    // files.
    return exported.everythingWritten() ? exitWritten : exitNothingWritten;
}
} // namespace

int main (int argc, char* argv[])
{
    // argv[0] is skipped, so args holds only what follows the program name.
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
    {
        // Bytes that are not UTF-8 would be read as other characters: the files would not
        // carry the name that was given, nor would INPUT name the file that was meant.
        if (! juce::CharPointer_UTF8::isValidString (argv[i], std::numeric_limits<int>::max()))
        {
            std::cerr << "ventora-slice: argument " << i << " is not valid UTF-8\n";
            return exitUsage;
        }
        // Converted from UTF-8 only after the check above has passed.
        args.add (juce::CharPointer_UTF8 (argv[i]));
    }
    return run (args);
}
