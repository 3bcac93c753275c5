/*
 * Records a capture session on disk so it can be restored after a crash. Each event becomes one
 * checksummed line appended to the session folder's index, and each capture's audio becomes a
 * float WAV file beside it. JournalModel replays those lines into the session's state, both while
 * writing and when parseJournalIndex reads an index back; it stops at the first line that fails
 * its checksum or the model's rules. CaptureJournal queues jobs from any thread, and one worker
 * thread stores each file (temporary name, sync, rename) before appending and syncing the line
 * that names it.
 */
#include "take/CaptureJournal.h"

#include <cerrno>
#include <cstring>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/file.h>
 #include <unistd.h>
#endif

namespace ventora
{
namespace
{
const char* const indexName = "index.log";
const char* const headerWord = "VENTORA-JOURNAL";
constexpr int formatVersion = 1;
// A CAPTURE line past the 60th live capture is refused by the model.
constexpr int maxJournalCaptures = 60;
// A run's limits: every key, 12 velocities, 5 round robins.
constexpr int maxRunVelocities = 12, maxRunRoundRobins = 5;
// 128 keys × 12 velocities × 5 round robins = 7680 notes.
constexpr int maxJournalNotes = 128 * maxRunVelocities * maxRunRoundRobins;
constexpr int maxJournalHits = 100000;

// A bitwise CRC over the bytes, one byte at a time, eight shift steps per byte. It is used to
// check each index line.
std::uint32_t crc32 (const char* data, size_t size) noexcept
{
    std::uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= (std::uint8_t) data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Padded to a fixed width, so the parser can demand an exact digit count with `isHex`.
juce::String hex32 (std::uint32_t v)  { return juce::String::toHexString ((juce::int64) v).paddedLeft ('0', 8); }
juce::String hex64 (std::uint64_t v)  { return juce::String::toHexString ((juce::int64) v).paddedLeft ('0', 16); }

// The float's raw bits, so reading them back gives exactly the same value, where decimal text
// could round.
juce::String floatHex (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return hex32 (bits);
}

juce::String doubleHex (double x)
{
    std::uint64_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return hex64 (bits);
}

// Needs exactly `digits` characters and accepts lowercase hex digits only.
bool isHex (const juce::String& s, int digits)
{
    return s.length() == digits && s.containsOnly ("0123456789abcdef");
}

bool isDecimal (const juce::String& s)
{
    // At most 9 digits, so `getIntValue` stays within int: 999,999,999 < 2^31. Signs and spaces
    // are refused.
    return s.isNotEmpty() && s.length() <= 9 && s.containsOnly ("0123456789");
}

float floatFromHex (const juce::String& s)
{
    const auto bits = (std::uint32_t) s.getHexValue64();
    float x;
    std::memcpy (&x, &bits, sizeof (x));
    return x;
}

double doubleFromHex (const juce::String& s)
{
    const auto bits = (std::uint64_t) s.getHexValue64();
    double x;
    std::memcpy (&x, &bits, sizeof (x));
    return x;
}

// Example: 7 gives "take-000007.wav".
juce::String takeFileName (int number)
{
    return "take-" + juce::String (number).paddedLeft ('0', 6) + ".wav";
}

// The number of a take's file, or -1 for any other name (so an index never names a file
// outside its folder).
int takeNumber (const juce::String& name)
{
    if (! name.startsWith ("take-") || ! name.endsWith (".wav"))
        return -1;
    // The text between "take-" and ".wav". "take-12.wav" gives 12, while a name with other
    // characters there gives -1.
    const auto digits = name.substring (5, name.length() - 4);
    return isDecimal (digits) ? digits.getIntValue() : -1;
}

// A CAPTURE line's words: verb, file name, sequence, peak and RMS as float bits, sample rate as
// double bits, channels, samples. The verb word is not checked here, so NOTE and HIT lines can
// reuse this check.
bool parseCapture (const juce::StringArray& words, JournalCapture& c)
{
    if (words.size() != 8 || takeNumber (words[1]) < 0 || ! isDecimal (words[2]) || ! isHex (words[3], 8)
        || ! isHex (words[4], 8) || ! isHex (words[5], 16) || ! isDecimal (words[6]) || ! isDecimal (words[7]))
        return false;
    c.fileName = words[1];
    c.sequence = words[2].getIntValue();
    c.peak = floatFromHex (words[3]);
    c.rms = floatFromHex (words[4]);
    c.sampleRate = doubleFromHex (words[5]);
    c.numChannels = words[6].getIntValue();
    c.numSamples = words[7].getIntValue();
    // `sampleRate > 0.0` also rejects NaN, since every comparison with NaN is false.
    return std::isfinite (c.peak) && std::isfinite (c.rms) && c.sampleRate > 0.0 && c.sampleRate <= 1.0e6
           && c.numChannels >= 1 && c.numChannels <= 64 && c.numSamples >= 1;
}

// Up to 12 velocities in 1..127, strictly rising. "32,64,127" parses; "64,64" and "0,10" fail.
bool parseVelocities (const juce::String& text, std::vector<int>& velocities)
{
    const auto parts = juce::StringArray::fromTokens (text, ",", {});
    if (parts.isEmpty() || parts.size() > maxRunVelocities)
        return false;
    for (const auto& part : parts)
    {
        const int v = part.getIntValue();
        if (! isDecimal (part) || v < 1 || v > 127 || (! velocities.empty() && v <= velocities.back()))
            return false;
        velocities.push_back (v);
    }
    return true;
}

// RUN low-key high-key step round-robins velocities, with low ≤ high ≤ 127.
bool parseRun (const juce::StringArray& words, JournalRun& r)
{
    if (words.size() != 6 || ! isDecimal (words[1]) || ! isDecimal (words[2]) || ! isDecimal (words[3]) || ! isDecimal (words[4]))
        return false;
    r.lowKey = words[1].getIntValue();
    r.highKey = words[2].getIntValue();
    r.step = words[3].getIntValue();
    r.roundRobins = words[4].getIntValue();
    return r.lowKey <= r.highKey && r.highKey <= 127 && r.step >= 1 && r.step <= 127 && r.roundRobins >= 1
           && r.roundRobins <= maxRunRoundRobins && parseVelocities (words[5], r.velocities);
}

// A CAPTURE line's fields, then the key, velocity, layer and round robin, which must fit the run,
// and a loop's start and end when the note has one.
bool parseNote (const juce::StringArray& words, const JournalRun& run, JournalNote& n)
{
    // The first 8 words go to `parseCapture` as a separate array, so the extra fields do not break
    // its word count.
    if ((words.size() != 12 && words.size() != 14) || ! parseCapture (juce::StringArray (words.begin(), 8), n.capture))
        return false;
    for (int i = 8; i < words.size(); ++i)
        if (! isDecimal (words[i]))
            return false;
    n.key = words[8].getIntValue();
    n.velocity = words[9].getIntValue();
    n.layer = words[10].getIntValue();
    n.roundRobin = words[11].getIntValue();
    if (words.size() == 14)
    {
        n.loop = { words[12].getIntValue(), words[13].getIntValue() };
        if (! n.loop.isValid() || n.loop.end > n.capture.numSamples)
            return false;
    }
    // The layer indexes the run's velocities, and the note's velocity must equal that layer's.
    // `isDecimal` has already ruled out negative layers and round robins.
    return n.key >= run.lowKey && n.key <= run.highKey && n.layer < (int) run.velocities.size()
           && n.velocity == run.velocities[(size_t) n.layer] && n.roundRobin < run.roundRobins;
}

// A CAPTURE line's fields, then whether it was pitched, its key, cents and confidence, and its
// timbre as comma-separated hex floats.
bool parseHit (const juce::StringArray& words, JournalNote& n)
{
    // 13 words: the 8 capture fields, pitched flag, key, cents bits, confidence bits, and the
    // timbre list.
    if (words.size() != 13 || ! parseCapture (juce::StringArray (words.begin(), 8), n.capture)
        || (words[8] != "0" && words[8] != "1") || ! isDecimal (words[9]) || ! isHex (words[10], 8) || ! isHex (words[11], 8))
        return false;
    auto& pitch = n.traits.pitch;
    pitch.pitched = words[8] == "1";
    // The key is clamped rather than checked, so an oversized key still parses as 127.
    pitch.key = juce::jlimit (0, 127, words[9].getIntValue());
    pitch.cents = floatFromHex (words[10]);
    pitch.confidence = floatFromHex (words[11]);
    const auto timbre = juce::StringArray::fromTokens (words[12], ",", {});
    // A 30-value list from an older journal is accepted and flagged. Only its first 30 features
    // are filled here, and `hearOutdatedTimbres` replaces them on restore.
    n.traits.timbreOutdated = timbre.size() == firstTimbreFeatureCount;
    if ((timbre.size() != timbreFeatureCount && ! n.traits.timbreOutdated) || ! std::isfinite (pitch.cents)
        || std::abs (pitch.cents) > 50.0f || ! std::isfinite (pitch.confidence))
        return false;
    for (int i = 0; i < timbre.size(); ++i)
    {
        if (! isHex (timbre[i], 8))
            return false;
        n.traits.timbre[(size_t) i] = floatFromHex (timbre[i]);
        if (! std::isfinite (n.traits.timbre[(size_t) i]))
            return false;
    }
    n.isHit = true;
    // An unpitched hit is placed under `unpitchedKey`, and every hit gets velocity 0.
    n.key = pitch.pitched ? pitch.key : unpitchedKey;
    n.velocity = 0;
    return true;
}

// Dropped captures go to `dropped`, whose files the caller then deletes. With a null target, as
// while parsing an index, they are only forgotten.
void moveInto (std::vector<JournalCapture>& from, std::vector<JournalCapture>* to)
{
    if (to != nullptr)
        to->insert (to->end(), from.begin(), from.end());
    from.clear();
}

// The same for notes; only each note's capture part is handed on.
void moveInto (std::vector<JournalNote>& from, std::vector<JournalCapture>* to)
{
    if (to != nullptr)
        for (const auto& n : from)
            to->push_back (n.capture);
    from.clear();
}

#if ! JUCE_WINDOWS
// Opens the path and fsyncs it. Syncing a directory makes a file created or renamed in it survive
// a crash.
bool syncPath (const juce::File& f, bool directory)
{
    const int fd = ::open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}

// `write` may store fewer bytes than asked, so this loops over the rest. It retries on EINTR, and
// a zero or failed write ends with false.
bool writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t) n;
    }
    return true;
}
#else
// Windows syncs nothing and reports success.
bool syncPath (const juce::File&, bool) { return true; }
#endif

// The index's modification time, which every appended line updates, or the folder's when there is
// no index.
juce::Time lastChange (const juce::File& session)
{
    const auto index = session.getChildFile (indexName);
    return index.existsAsFile() ? index.getLastModificationTime() : session.getLastModificationTime();
}
} // namespace

//==============================================================================
bool JournalModel::apply (const juce::String& event, std::vector<JournalCapture>* dropped)
{
    // An empty event gives an empty verb, which matches nothing here; `applyRunEvent` then refuses
    // it for its word count.
    auto words = juce::StringArray::fromTokens (event, " ", {});
    const auto& verb = words[0];

    if (verb == headerWord)
    {
        // The header is accepted once only, and only with this format version.
        if (words.size() != 3 || words[1] != juce::String (formatVersion) || owner.isNotEmpty())
            return false;
        owner = words[2];
        return true;
    }
    // Until the header is seen, every other line is refused.
    if (owner.isEmpty())
        return false; // every index starts with its header

    if (verb == "CAPTURE")
    {
        JournalCapture c;
        if (! parseCapture (words, c) || captures.size() >= (size_t) maxJournalCaptures)
            return false;
        moveInto (cleared, dropped); // a new capture ends what CLEAR could give back
        // `fileCounter` keeps the highest take number seen, so a new file never reuses a name.
        fileCounter = std::max (fileCounter, takeNumber (c.fileName));
        // Sequences continue from the last capture's.
        nextSequence = c.sequence + 1;
        captures.push_back (c);
        savedEverything = false;
        return true;
    }
    if (verb == "CLEAR" && words.size() == 1)
    {
        // Whatever an earlier CLEAR set aside is dropped even when this CLEAR finds nothing. An
        // empty CLEAR therefore leaves nothing for UNDO.
        moveInto (cleared, dropped);
        if (! captures.empty())
        {
            cleared.swap (captures);
            // Keeps the sequence to resume from if UNDO brings the captures back.
            clearedSequence = nextSequence;
        }
        nextSequence = 0;
        savedEverything = false;
        return true;
    }
    if (verb == "UNDO" && words.size() == 1)
    {
        // UNDO restores only when nothing has been captured since the CLEAR; otherwise it is
        // accepted and does nothing.
        if (! cleared.empty() && captures.empty())
        {
            captures.swap (cleared);
            nextSequence = clearedSequence;
            savedEverything = false;
        }
        return true;
    }
    if (verb == "GRID" && words.size() == 3 && isDecimal (words[1]) && isDecimal (words[2]))
    {
        // Out-of-range sizes are clamped rather than refused: "GRID 20 9" gives 12 columns and 5
        // rows.
        columns = juce::jlimit (1, 12, words[1].getIntValue());
        rows = juce::jlimit (1, 5, words[2].getIntValue());
        savedEverything = false;
        return true;
    }
    if (verb == "RETRIGGER" && words.size() == 2 && isDecimal (words[1]))
    {
        // A retrigger time is clamped to 20..500 ms and does not count as an unsaved change.
        retriggerMs = juce::jlimit (20, 500, words[1].getIntValue());
        return true;
    }
    if (verb == "SAVE" && words.size() == 1)
    {
        // Marks the live take saved until its next change, so `unsavedCaptures` counts none of it.
        savedEverything = true;
        return true;
    }
    return applyRunEvent (words, dropped);
}

// A run's events: RUN starts its take afresh, NOTE adds a capture, and CLEAR RUN, UNDO RUN and
// SAVE RUN do to its take what CLEAR, UNDO and SAVE do to the live one.
bool JournalModel::applyRunEvent (const juce::StringArray& words, std::vector<JournalCapture>* dropped)
{
    const auto& verb = words[0];
    if (verb == "RUN")
    {
        JournalRun r;
        // A new run drops the previous run's notes and cleared notes, whose files the caller
        // deletes.
        if (! parseRun (words, r))
            return false;
        moveInto (notes, dropped);
        moveInto (clearedNotes, dropped);
        hasRun = true;
        run = r;
        runSaved = false;
        return true;
    }
    if (verb == "SORT")
    {
        SortChoice choice;
        // Only pitch or sound is accepted; SORT loudness is refused.
        if (words.size() != 2 || ! parseSortChoice (words[1], choice) || ! choice.isSorted())
            return false;
        // In a run already sorted, a new SORT only changes the choice and keeps the hits.
        if (! (hasRun && run.sorted))
        {
            // A sorted take starts afresh, as a run does.
            moveInto (notes, dropped);
            moveInto (clearedNotes, dropped);
            run = {};
            run.sorted = true;
            hasRun = true;
            runSaved = false;
        }
        // Moves are dropped when the sort switches between pitch and sound. A new group count
        // alone keeps them.
        if (run.sort.by != choice.by)
            run.moves.clear();
        run.sort = choice;
        return true;
    }
    if (verb == "HIT")
    {
        JournalNote n;
        // HIT lines belong to a sorted run, and at most 100000 are kept.
        return hasRun && run.sorted && notes.size() < (size_t) maxJournalHits && parseHit (words, n) && addNote (n, dropped);
    }
    if (verb == "MOVE")
    {
        // MOVE anchor key: the place of a group's first capture and its new key, at most 127.
        if (! hasRun || ! run.sorted || words.size() != 3 || ! isDecimal (words[1]) || ! isDecimal (words[2])
            || words[2].getIntValue() > 127)
            return false;
        run.moves[words[1].getIntValue()] = words[2].getIntValue();
        runSaved = false;
        return true;
    }
    if (verb == "ROOM")
    {
        if (! hasRun || words.size() != 3 || ! isHex (words[1], 8) || ! isHex (words[2], 8))
            return false;
        const float peak = floatFromHex (words[1]), rms = floatFromHex (words[2]);
        // The negated comparisons also reject NaN. The RMS may exceed the peak by 0.01% to allow
        // for rounding.
        if (! (peak >= 0.0f && peak < 1.0e6f) || ! (rms >= 0.0f && rms <= peak * 1.0001f))
            return false;
        run.roomMeasured = true;
        run.roomPeak = peak;
        run.roomRms = rms;
        return true;
    }
    if (verb == "NOTE")
    {
        JournalNote n;
        // NOTE lines belong to a keyed, unsorted run only.
        return hasRun && ! run.sorted && notes.size() < (size_t) maxJournalNotes && parseNote (words, run, n) && addNote (n, dropped);
    }
    // What remains must be a two-word "CLEAR RUN", "UNDO RUN" or "SAVE RUN" on an existing run.
    if (words.size() != 2 || words[1] != "RUN" || ! hasRun)
        return false;
    if (verb == "CLEAR")
    {
        moveInto (clearedNotes, dropped);
        // Unlike CLEAR, this swaps even when no notes are held, which leaves nothing for UNDO RUN.
        clearedNotes.swap (notes);
        runSaved = false;
        return true;
    }
    if (verb == "UNDO")
    {
        if (! clearedNotes.empty() && notes.empty())
        {
            notes.swap (clearedNotes);
            runSaved = false;
        }
        return true;
    }
    if (verb == "SAVE")
    {
        runSaved = true;
        return true;
    }
    return false;
}

// A new capture of the keyed take ends what its CLEAR could give back.
bool JournalModel::addNote (const JournalNote& n, std::vector<JournalCapture>* dropped)
{
    moveInto (clearedNotes, dropped);
    fileCounter = std::max (fileCounter, takeNumber (n.capture.fileName));
    notes.push_back (n);
    runSaved = false;
    return true;
}

int JournalModel::unsavedCaptures() const
{
    // Each part counts only when its take has changed since its save. Cleared captures are not
    // counted.
    return (savedEverything ? 0 : (int) captures.size()) + (runSaved ? 0 : (int) notes.size());
}

juce::String journalLine (const juce::String& event)
{
    const auto utf8 = event.toStdString();
    // The line is the event, " *", eight hex digits of the CRC of its UTF-8 bytes, and a newline.
    return event + " *" + hex32 (crc32 (utf8.data(), utf8.size())) + "\n";
}

// Replays the index line by line into a fresh model. The first bad line ends the replay, and it
// and every line after it count as damaged.
ParsedIndex parseJournalIndex (const char* data, size_t size)
{
    ParsedIndex parsed;
    size_t start = 0;
    while (start < size)
    {
        const auto* newline = static_cast<const char*> (std::memchr (data + start, '\n', size - start));
        const size_t end = newline != nullptr ? (size_t) (newline - data) : size;
        const std::string_view line (data + start, end - start);
        const auto mark = line.rfind (" *");

        // The mark is followed by exactly 10 characters (" *" and 8 digits). A last line without
        // its newline, such as one cut off by a crash, fails here.
        bool good = newline != nullptr && mark != std::string_view::npos && line.size() - mark == 10;
        if (good)
        {
            const juce::String sum (line.data() + mark + 2, 8);
            const auto event = juce::String::fromUTF8 (line.data(), (int) mark);
            // A line whose checksum matches still counts as damaged when the model refuses its
            // event.
            good = isHex (sum, 8) && (std::uint32_t) sum.getHexValue64() == crc32 (line.data(), mark)
                   && parsed.model.apply (event);
        }
        if (! good)
        {
            // This line and whatever follows it: count the lines given up.
            for (size_t i = start; i < size; ++i)
                parsed.damagedLines += data[i] == '\n' ? 1 : 0;
            // An unterminated tail counts as one more damaged line.
            if (size > 0 && data[size - 1] != '\n')
                ++parsed.damagedLines;
            break;
        }
        ++parsed.goodLines;
        start = end + 1;
        // The byte length of the good lines; an existing journal truncates its index to it before
        // appending.
        parsed.goodLength = start;
    }
    return parsed;
}

juce::String captureEvent (const JournalCapture& c)
{
    return "CAPTURE " + c.fileName + " " + juce::String (c.sequence) + " " + floatHex (c.peak) + " " + floatHex (c.rms)
           + " " + doubleHex (c.sampleRate) + " " + juce::String (c.numChannels) + " " + juce::String (c.numSamples);
}

juce::String gridEvent (int columns, int rows)  { return "GRID " + juce::String (columns) + " " + juce::String (rows); }
juce::String retriggerEvent (int ms)            { return "RETRIGGER " + juce::String (ms); }

juce::String runEvent (const JournalRun& r)
{
    juce::StringArray velocities;
    for (int v : r.velocities)
        velocities.add (juce::String (v));
    return "RUN " + juce::String (r.lowKey) + " " + juce::String (r.highKey) + " " + juce::String (r.step) + " "
           + juce::String (r.roundRobins) + " " + velocities.joinIntoString (",");
}

juce::String roomEvent (float peak, float rms)
{
    return "ROOM " + floatHex (peak) + " " + floatHex (rms);
}

juce::String sortEvent (const SortChoice& c)    { return "SORT " + formatSortChoice (c); }
juce::String moveEvent (int anchor, int key)    { return "MOVE " + juce::String (anchor) + " " + juce::String (key); }

juce::String noteEvent (const JournalNote& n)
{
    if (n.isHit)
    {
        const auto& p = n.traits.pitch;
        juce::StringArray timbre;
        for (const float x : n.traits.timbre)
            timbre.add (floatHex (x));
        // A HIT line takes the CAPTURE fields without their verb, keeping the leading space, then
        // adds the pitch and the timbre list.
        return "HIT" + captureEvent (n.capture).fromFirstOccurrenceOf (" ", true, false) + " " + (p.pitched ? "1 " : "0 ")
               + juce::String (juce::jlimit (0, 127, p.key)) + " " + floatHex (p.cents) + " " + floatHex (p.confidence) + " "
               + timbre.joinIntoString (",");
    }
    auto event = "NOTE" + captureEvent (n.capture).fromFirstOccurrenceOf (" ", true, false) + " " + juce::String (n.key) + " "
                 + juce::String (n.velocity) + " " + juce::String (n.layer) + " " + juce::String (n.roundRobin);
    // The loop is written only when valid, which gives the 14-word form `parseNote` accepts.
    if (n.loop.isValid())
        event << " " << n.loop.start << " " << n.loop.end;
    return event;
}

//==============================================================================
juce::File defaultJournalRoot()
{
#if JUCE_LINUX || JUCE_BSD
    // The framework's user data folder is ~/.config there; captures are data, not settings.
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    // XDG_DATA_HOME counts only when absolute, as the XDG base directory rules require.
    const auto base = juce::File::isAbsolutePath (xdg) ? juce::File (xdg) : juce::File ("~/.local/share");
#elif JUCE_MAC
    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Application Support");
#else
    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
#endif
    return base.getChildFile ("Ventora Sampler").getChildFile ("sessions");
}

juce::String newSessionId()
{
    juce::Random random;
    random.setSeedRandomly();
    // A timestamp, a hyphen and 8 hex digits. Such an id is made of digits, hyphens and lowercase
    // hex, so it passes `isValidSessionId`.
    return juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S") + "-" + hex32 ((std::uint32_t) random.nextInt());
}

bool isValidSessionId (const juce::String& id)
{
    // Up to 64 letters, digits and hyphens, not starting with '-'. `removeOldSessions` and
    // `findRestorableSession` pass over folders that fail this check.
    return id.length() >= 1 && id.length() <= 64 && id.containsOnly ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-")
           && ! id.startsWith ("-");
}

//==============================================================================
namespace
{
// Opens a take file whose header and size match what its index line says.
juce::String openTakeFile (const juce::File& file, const JournalCapture& info, std::unique_ptr<juce::AudioFormatReader>& reader)
{
    if (! file.existsAsFile())
        return "missing";
    juce::WavAudioFormat wav;
    // The input stream is released to the reader, which takes ownership of it.
    reader.reset (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return "not a readable WAV file";
    // The file must be a 32-bit float WAV with the channel count and length its index line gives.
    if ((int) reader->numChannels != info.numChannels || reader->lengthInSamples != info.numSamples
        || ! reader->usesFloatingPointData || reader->bitsPerSample != 32)
        return "truncated or changed (" + juce::String (reader->lengthInSamples) + " of " + juce::String (info.numSamples) + " frames)";
    // A cut file keeps the length its header promised; its size tells.
    if (file.getSize() < (juce::int64) info.numSamples * info.numChannels * (juce::int64) sizeof (float))
        return "truncated (" + juce::String (file.getSize()) + " bytes)";
    return {};
}
} // namespace

juce::String readTakeFile (const juce::File& file, const JournalCapture& info, juce::AudioBuffer<float>& audio)
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (const auto error = openTakeFile (file, info, reader); error.isNotEmpty())
        return error;
    try
    {
        // A very long capture may not fit in memory. The allocation failure is caught and reported
        // as a problem, not thrown.
        audio.setSize (info.numChannels, info.numSamples, false, false, false);
    }
    catch (const std::bad_alloc&)
    {
        return "out of memory";
    }
    // Reads the left channel, and the right one only when there is more than one channel.
    if (! reader->read (&audio, 0, info.numSamples, 0, true, info.numChannels > 1))
        return "read failed";
    return {};
}

namespace
{
// An older version described timbre with fewer measures: such hits are heard again from their
// files, so that they group with the take's new ones.
void hearOutdatedTimbres (std::vector<RestoredNote>& notes, juce::StringArray& problems)
{
    for (auto& n : notes)
    {
        auto& traits = n.info.traits;
        if (! traits.timbreOutdated)
            continue;
        juce::AudioBuffer<float> audio;
        if (const auto error = readTakeFile (n.file, n.info.capture, audio); error.isNotEmpty())
            problems.add (n.info.capture.fileName + ": " + error);
        else
            traits.timbre = describeTimbre (audio, n.info.capture.sampleRate);
        // The flag is cleared even when reading failed, so such a hit keeps its partly filled
        // features.
        traits.timbreOutdated = false;
    }
}

// Loads each live capture's audio into memory. A capture that cannot be read is reported and left
// out.
void readCaptures (const juce::File& folder, const std::vector<JournalCapture>& infos,
                   std::vector<RestoredCapture>& into, juce::StringArray& problems)
{
    for (const auto& info : infos)
    {
        RestoredCapture capture;
        capture.info = info;
        const auto error = readTakeFile (folder.getChildFile (info.fileName), info, capture.audio);
        if (error.isNotEmpty())
            problems.add (info.fileName + ": " + error);
        else
            into.push_back (std::move (capture));
    }
}

// Notes are only checked to open here and keep their file, not their audio in memory.
void readNotes (const juce::File& folder, const std::vector<JournalNote>& infos,
                std::vector<RestoredNote>& into, juce::StringArray& problems)
{
    for (const auto& info : infos)
    {
        const auto file = folder.getChildFile (info.capture.fileName);
        std::unique_ptr<juce::AudioFormatReader> reader;
        if (const auto error = openTakeFile (file, info.capture, reader); error.isNotEmpty())
            problems.add (info.capture.fileName + ": " + error);
        else
            into.push_back ({ info, file });
    }
    hearOutdatedTimbres (into, problems);
}
} // namespace

// Reads a session folder back: the replayed model, the live captures' audio, the notes' files, and
// a list of problems.
RestoredSession readSession (const juce::File& folder)
{
    RestoredSession session;
    juce::MemoryBlock index;
    if (! folder.getChildFile (indexName).loadFileAsData (index))
    {
        session.problems.add ("The session's index cannot be read");
        return session;
    }
    auto parsed = parseJournalIndex (static_cast<const char*> (index.getData()), index.getSize());
    session.model = parsed.model;
    if (parsed.damagedLines > 0)
        session.problems.add (juce::String (parsed.damagedLines) + " damaged line(s) at the end of the index were ignored");

    readCaptures (folder, session.model.captures, session.captures, session.problems);
    readNotes (folder, session.model.notes, session.notes, session.problems);

    // UNDO brings back all of what CLEAR took or nothing.
    juce::StringArray clearedProblems;
    // Problems with what CLEAR set aside are gathered apart from the rest.
    readCaptures (folder, session.model.cleared, session.cleared, clearedProblems);
    readNotes (folder, session.model.clearedNotes, session.clearedNotes, clearedProblems);
    if (! clearedProblems.isEmpty())
    {
        // Everything set aside by CLEAR is given up together, so UNDO never restores part of a
        // take.
        session.cleared.clear();
        session.clearedNotes.clear();
        session.problems.add ("UNDO cannot bring back what CLEAR removed: " + clearedProblems.joinIntoString ("; "));
    }
    return session;
}

bool isSessionInUse (const juce::File& folder)
{
#if ! JUCE_WINDOWS
    // No index means no journal holds the session, so it counts as not in use.
    const int fd = ::open (folder.getChildFile (indexName).getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK means another open index holds the lock, as `CaptureJournal::open` takes
    // it. Any other failure counts as not in use.
    const bool locked = ::flock (fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close (fd); // releases the lock if it was taken here
    return locked;
#else
    juce::ignoreUnused (folder);
    return false;
#endif
}

namespace
{
bool isTooOld (const juce::File& session, int maxAgeDays)
{
    return juce::Time::getCurrentTime() - lastChange (session) > juce::RelativeTime::days (maxAgeDays);
}
} // namespace

void removeOldSessions (const juce::File& root, int maxAgeDays)
{
    // Deletes only folders with a valid session id that have not changed for `maxAgeDays` and
    // whose index no journal holds.
    for (const auto& session : root.findChildFiles (juce::File::findDirectories, false))
        if (isValidSessionId (session.getFileName()) && isTooOld (session, maxAgeDays) && ! isSessionInUse (session))
            session.deleteRecursively();
}

// Clears out old sessions, then returns the most recently changed unlocked session of `owner` that
// holds unsaved captures. The returned count is its captures plus its notes. The excluded folder
// is skipped.
SessionSummary findRestorableSession (const juce::File& root, const juce::String& owner, const juce::File& exclude, int maxAgeDays)
{
    removeOldSessions (root, maxAgeDays);

    SessionSummary best;
    juce::Time bestTime;
    for (const auto& session : root.findChildFiles (juce::File::findDirectories, false))
    {
        if (session == exclude || ! isValidSessionId (session.getFileName()) || isSessionInUse (session))
            continue;
        juce::MemoryBlock index;
        if (! session.getChildFile (indexName).loadFileAsData (index))
            continue;
        const auto parsed = parseJournalIndex (static_cast<const char*> (index.getData()), index.getSize());
        if (parsed.model.owner != owner)
            continue;
        if (parsed.model.unsavedCaptures() == 0)
        {
            // A session whose captures are all saved, or which holds none, is deleted.
            session.deleteRecursively(); // nothing in it to restore
            continue;
        }
        const auto time = lastChange (session);
        // The first candidate is taken whatever its time; a later one replaces it only when it
        // changed more recently.
        if (best.folder == juce::File() || time > bestTime)
        {
            best = { session, (int) (parsed.model.captures.size() + parsed.model.notes.size()) };
            bestTime = time;
        }
    }
    return best;
}

bool syncFilesToDisk (const juce::File& folder, const juce::StringArray& names)
{
#if JUCE_LINUX
    // One call writes back the whole file system the folder is on: every file and the folder.
    juce::ignoreUnused (names);
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs (fd) == 0;
    ::close (fd);
    return ok;
#else
    // Each file and then the folder is synced on its own.
    bool ok = true;
    for (const auto& name : names)
        ok = syncPath (folder.getChildFile (name), false) && ok;
    return syncPath (folder, true) && ok;
#endif
}

//==============================================================================
CaptureJournal::CaptureJournal (const juce::File& root, const juce::String& ownerName)
    : folder (root.getChildFile (newSessionId())), id (folder.getFileName()), owner (ownerName)
{
    // A new session's folder is not created here; `open` creates it on the first write.
    model.owner = owner;
    // The thread starts last, once every member it reads is initialised.
    thread = std::thread ([this] { run(); });
}

CaptureJournal::CaptureJournal (const juce::File& existingFolder)
    : folder (existingFolder), id (existingFolder.getFileName()), existing (true)
{
    juce::MemoryBlock index;
    // An index that cannot be loaded leaves the data empty, which parses to an empty model.
    folder.getChildFile (indexName).loadFileAsData (index);
    auto parsed = parseJournalIndex (static_cast<const char*> (index.getData()), index.getSize());
    model = parsed.model;
    owner = model.owner;
    // `open` truncates the index to this length, cutting off damaged lines before anything new is
    // appended.
    keepLength = parsed.goodLength;
    thread = std::thread ([this] { run(); });
}

CaptureJournal::~CaptureJournal()
{
    finishWriting();
}

// Lets the thread write everything queued, then closes the index.
void CaptureJournal::finishWriting()
{
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        // Set under the lock, so the worker's wait sees it.
        stopping = true;
    }
    queueChanged.notify_all();
    if (thread.joinable())
        thread.join();
#if ! JUCE_WINDOWS
    // Closed only after the thread has finished; closing also releases the index's lock.
    if (indexHandle >= 0)
        ::close (indexHandle);
#endif
    indexHandle = -1;
}

void CaptureJournal::enqueue (Job job)
{
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        // Only jobs holding a capture are counted, so `waitUntilFewerQueued` waits on unwritten
        // audio, not on plain events.
        queuedCaptures += job.holdsCapture() ? 1 : 0;
        queue.push_back (std::move (job));
    }
    queueChanged.notify_all();
}

void CaptureJournal::waitUntilFewerQueued (int count)
{
    std::unique_lock<std::mutex> lock (queueLock);
    // Blocks the caller until the worker has fewer than `count` capture jobs left.
    queueChanged.wait (lock, [this, count] { return queuedCaptures < count; });
}

void CaptureJournal::addCapture (std::shared_ptr<const juce::AudioBuffer<float>> audio, const JournalCapture& info,
                                 const juce::File& source)
{
    Job job;
    job.audio = std::move (audio);
    job.info = info;
    job.source = source;
    enqueue (std::move (job));
}

void CaptureJournal::addEvent (const juce::String& event)
{
    enqueue ({ event, nullptr, {}, {}, {} });
}

void CaptureJournal::addNote (std::shared_ptr<const juce::AudioBuffer<float>> audio, const juce::File& source,
                              const JournalNote& info, NoteStored stored)
{
    Job job;
    job.audio = std::move (audio);
    // A source file is copied only when no audio is held in memory.
    job.source = job.audio == nullptr ? source : juce::File();
    job.info = info.capture;
    job.isNote = true;
    job.note = info;
    job.stored = std::move (stored);
    enqueue (std::move (job));
}

void CaptureJournal::addSave (const juce::File& savedFolder, const juce::StringArray& savedNames, const juce::String& event)
{
    // The saved folder's files are synced before the SAVE event is written.
    enqueue ({ event, nullptr, {}, savedFolder, savedNames });
}

void CaptureJournal::flush()
{
    std::unique_lock<std::mutex> lock (queueLock);
    // `busy` covers the job the worker has taken off the queue but is still writing.
    queueChanged.wait (lock, [this] { return queue.empty() && busy == 0; });
}

void CaptureJournal::discard()
{
    finishWriting();
    // The folder is deleted only after the worker has stopped writing into it.
    folder.deleteRecursively();
}

void CaptureJournal::run()
{
    std::unique_lock<std::mutex> lock (queueLock);
    for (;;)
    {
        queueChanged.wait (lock, [this] { return stopping || ! queue.empty(); });
        // Even when stopping, the worker first writes everything still queued.
        if (queue.empty())
            break; // stopping, and everything queued is written
        auto job = std::move (queue.front());
        queue.pop_front();
        busy = 1;
        lock.unlock();

        // A save's files go to disk even when this journal can no longer be written.
        if (job.savedFolder != juce::File() && ! syncFilesToDisk (job.savedFolder, job.savedNames))
            job.event = {};
        if (job.event.isNotEmpty() || job.holdsCapture())
            if (! failed.load() && ! write (job))
                failed = true;
        if (job.stored)
            job.stored (job.written ? folder.getChildFile (job.note.capture.fileName) : juce::File());
        const bool heldCapture = job.holdsCapture();
        job = {}; // the audio is released here, not under the lock

        lock.lock();
        queuedCaptures -= heldCapture ? 1 : 0;
        busy = 0;
        queueChanged.notify_all();
    }
}

// Opens the journal on the first write. A capture's file is stored before the line that names it
// is appended, so a line only ever names a file already on disk.
bool CaptureJournal::write (Job& job)
{
    if (! opened && ! open())
        return false;

    auto event = job.event;
    if (job.holdsCapture())
    {
        if (! storeCaptureFile (job))
            return false;
        // The note takes the file name chosen when its file was stored.
        job.note.capture = job.info;
        event = job.isNote ? noteEvent (job.note) : captureEvent (job.info);
    }

    std::vector<JournalCapture> dropped;
    if (! model.apply (event, &dropped))
    {
        if (job.holdsCapture())
            folder.getChildFile (job.info.fileName).deleteFile();
        return true; // not an event this journal records; nothing was written
    }
    if (! appendLine (event))
        return false;
    job.written = true;
    // Files of the captures the model dropped are deleted only after the line dropping them is
    // synced.
    removeDropped (dropped);
    return true;
}

bool CaptureJournal::open()
{
#if ! JUCE_WINDOWS
    const bool created = ! folder.isDirectory();
    if (created)
    {
        // The first session of a program run also clears out what was left untouched for long
        // (a plug-in in a host never sees the app's start).
        static std::atomic<bool> swept { false };
        // Runs once per process, on the first new session.
        if (! swept.exchange (true))
            removeOldSessions (folder.getParentDirectory());

        const auto sessions = folder.getParentDirectory();
        const bool newRoot = ! sessions.isDirectory();
        if (! folder.createDirectory() || ! syncPath (sessions, true))
            return false;
        // When the sessions folder itself was just made, its parent and grandparent are synced
        // too, so every new folder on the path is kept.
        if (newRoot && ! (syncPath (sessions.getParentDirectory(), true) && syncPath (sessions.getParentDirectory().getParentDirectory(), true)))
            return false;
    }

    const auto index = folder.getChildFile (indexName);
    // O_APPEND puts every line at the end of the index, after any earlier content.
    indexHandle = ::open (index.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The non-blocking lock makes a second journal on the same folder fail to open, and it is what
    // `isSessionInUse` tests for.
    if (indexHandle < 0 || ::flock (indexHandle, LOCK_EX | LOCK_NB) != 0)
        return false;
    // A torn last line is cut off before anything is appended after it, and a take whose
    // writing was cut short goes.
    if (existing && ::ftruncate (indexHandle, (off_t) keepLength) != 0)
        return false;
    if (existing)
        for (const auto& part : folder.findChildFiles (juce::File::findFiles, false, ".take-*.part"))
            part.deleteFile();
    opened = true;
    if (! existing)
        return appendLine (juce::String (headerWord) + " " + juce::String (formatVersion) + " " + owner)
               && syncPath (folder, true);
    return true;
#else
    // No journal is kept on Windows, so every write fails.
    return false;
#endif
}

bool CaptureJournal::appendLine (const juce::String& event)
{
#if ! JUCE_WINDOWS
    const auto line = journalLine (event).toStdString();
    // Each line is synced before the next job is taken.
    return writeAll (indexHandle, line.data(), line.size()) && ::fdatasync (indexHandle) == 0;
#else
    juce::ignoreUnused (event);
    return false;
#endif
}

// Writes the audio as a 32-bit float WAV at the capture's sample rate.
bool CaptureJournal::writeCaptureFile (const juce::AudioBuffer<float>& audio, JournalCapture& info)
{
    return writeTakeFile (info, [&audio, &info] (const juce::File& temporary)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (temporary, 1 << 16);
        // A JUCE FileOutputStream appends to an existing file, so a leftover temporary is rewound
        // and truncated first.
        if (! stream->openedOk() || ! stream->setPosition (0) || ! stream->truncate().wasOk())
            return false;
        juce::WavAudioFormat wav;
        const auto layout = juce::AudioChannelSet::canonicalChannelSet (audio.getNumChannels());
        auto* raw = stream.get();
        // The writer takes ownership of the stream only once it exists; `raw` stays for checking
        // the stream's status and position.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (raw, info.sampleRate, layout, 32, {}, 0));
        if (writer == nullptr)
            return false;
        stream.release();
        const bool ok = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()) && raw->getStatus().wasOk();
        // Taken before the writer is destroyed, which finishes the file. A temporary shorter than
        // this means the write fell short.
        const auto expectedEnd = raw->getPosition();
        writer.reset();
        return ok && temporary.getSize() >= expectedEnd;
    });
}

// Another session's take file, copied as it is (its bytes are already the capture's).
// A file on disk is linked or copied; memory is written when there is no file or it is gone.
bool CaptureJournal::storeCaptureFile (Job& job)
{
    // Falls back to the audio in memory when the copy fails.
    if (job.source != juce::File() && copyCaptureFile (job.source, job.info))
        return true;
    return job.audio != nullptr && writeCaptureFile (*job.audio, job.info);
}

// A hard link where the file system allows: take files never change once written, and a link
// keeps the audio when the other session deletes its own name for it.
bool CaptureJournal::copyCaptureFile (const juce::File& source, JournalCapture& info)
{
    return writeTakeFile (info, [&source] (const juce::File& temporary)
    {
        if (! source.existsAsFile())
            return false;
#if ! JUCE_WINDOWS
        // A failed link, for example across file systems, falls back to a copy, which must match
        // the source's size.
        if (::link (source.getFullPathName().toRawUTF8(), temporary.getFullPathName().toRawUTF8()) == 0)
            return true;
#endif
        return source.copyFileTo (temporary) && temporary.getSize() == source.getSize();
    });
}

// The next take file: filled under a temporary name, synced, renamed, and the folder synced.
bool CaptureJournal::writeTakeFile (JournalCapture& info, const std::function<bool (const juce::File&)>& fill)
{
    // The counter is raised only when the model applies the capture's line. Example: with
    // `fileCounter` 6, the next file is "take-000007.wav".
    info.fileName = takeFileName (model.fileCounter + 1);
    const auto target = folder.getChildFile (info.fileName);
    // The leading dot and ".part" match the pattern `open` deletes on restore.
    const auto temporary = folder.getChildFile ("." + info.fileName + ".part");

    bool ok = fill (temporary);
    // The temporary is synced before the rename and the folder after it. The target name then
    // shows either nothing or a whole file.
    ok = ok && syncPath (temporary, false)
         && std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0
         && syncPath (folder, true);
    if (! ok)
        temporary.deleteFile();
    return ok;
}

// Deletes the files of captures the model let go of, such as the previous cleared take.
void CaptureJournal::removeDropped (const std::vector<JournalCapture>& dropped)
{
    for (const auto& capture : dropped)
        folder.getChildFile (capture.fileName).deleteFile();
}
} // namespace ventora
