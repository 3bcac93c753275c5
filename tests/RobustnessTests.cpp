#include "TestSupport.h"

#include <cmath>
#include <limits>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr float quietNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

bool allFinite (const juce::AudioBuffer<float>& audio)
{
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            if (! std::isfinite (audio.getSample (ch, i)))
                return false;
    return true;
}
} // namespace

TEST (NonFiniteInput, IsRecordedAndMeasuredAsSilence)
{
    // A hit laced with NaN and infinities, then a clean click: the first becomes a finite
    // capture with those samples at 0, the second is exactly what it would be alone.
    auto p = makePrepared (44100.0);
    p->setListening (true);
    Audio audio = clickTrain (2, { 0.0f, 0.5f });
    fillLevel (audio, clickOffset, 400, 0.3f);
    audio[0][clickOffset + 10] = quietNaN;
    audio[1][clickOffset + 20] = inf;
    audio[0][clickOffset + 30] = -inf;
    feed (*p, audio);

    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 2u);
    EXPECT_TRUE (allFinite (captures[0].audio));
    EXPECT_EQ (captures[0].audio.getSample (0, 176 + 10), 0.0f);
    EXPECT_EQ (captures[0].audio.getSample (1, 176 + 20), 0.0f);
    EXPECT_EQ (captures[0].audio.getSample (1, 176 + 10), 0.3f);
    EXPECT_EQ (captures[0].peak, 0.3f);
    EXPECT_TRUE (std::isfinite (captures[0].rms));

    auto clean = makePrepared (44100.0);
    clean->setListening (true);
    feed (*clean, clickTrain (2, { 0.5f }));
    const auto reference = storedCaptures (*clean);
    ASSERT_EQ (reference.size(), 1u);
    EXPECT_EQ (captures[1].peak, reference[0].peak);
    EXPECT_EQ (captures[1].rms, reference[0].rms);
    EXPECT_EQ (captures[1].audio.getNumSamples(), reference[0].audio.getNumSamples());
}

TEST (NonFiniteInput, NeverStartsACaptureOrRaisesThePeak)
{
    for (bool listening : { false, true })
    {
        auto p = makePrepared (44100.0);
        p->setListening (listening);
        Audio audio = makeSilence (2, 30000);
        fillLevel (audio, 0, 30000, inf);
        audio[1][100] = quietNaN;
        audio[0][200] = 0.01f;
        feed (*p, audio);
        EXPECT_EQ (p->getNumCaptures(), 0);
        EXPECT_EQ (p->takeInputPeak(), 0.01f) << listening;
    }
}

TEST (NonFiniteInput, UnusableSampleRatesFallBackToTheDefault)
{
    for (double rate : { 0.0, -48000.0, (double) quietNaN, (double) inf, 1.0e12 })
    {
        auto p = makePrepared (rate);
        EXPECT_EQ (p->getCurrentSampleRate(), 44100.0) << rate;
        EXPECT_EQ (p->getDerivedLengths().captureCapacity, 220500) << rate;
    }
}

namespace
{
// Exports in a child process, so limits and lowered privileges stay there. The child
// reports the message, the success flag and whether the store was left as it was.
struct ChildExport
{
    juce::String message;
    bool allWritten = false;
    bool storeUnchanged = false;
};

template <typename Setup>
ChildExport exportInChild (Processor& p, const juce::File& folder, Setup&& setupChild)
{
    int pipeFds[2];
    if (pipe (pipeFds) != 0)
        return {};
    const auto before = p.getMatrixSnapshot();
    const int capturesBefore = p.getNumCaptures();

    const pid_t pid = fork();
    if (pid == 0)
    {
        close (pipeFds[0]);
        setupChild();
        ventora::ExportOptions options;
       #if defined (__SANITIZE_THREAD__)
        options.writerThreads = 1; // ThreadSanitizer cannot start threads in a child forked from a threaded process
       #endif
        const auto exported = p.exportSamples (folder, "kit", options);
        const bool allWritten = exported.everythingWritten();
        const bool unchanged = p.getMatrixSnapshot() == before && p.getNumCaptures() == capturesBefore;
        const auto text = juce::String (unchanged ? "1" : "0") + (allWritten ? "1" : "0") + exported.message;
        [[maybe_unused]] auto written = write (pipeFds[1], text.toRawUTF8(), text.getNumBytesAsUTF8());
        _exit (0);
    }
    close (pipeFds[1]);
    char buffer[256] = {};
    const auto n = read (pipeFds[0], buffer, sizeof (buffer) - 1);
    close (pipeFds[0]);
    int status = 0;
    waitpid (pid, &status, 0);
    const juce::String text (buffer, (size_t) std::max<ssize_t> (0, n));
    return { text.substring (2), text.substring (1, 2) == "1", text.startsWith ("1") };
}

void dropPrivileges()
{
    // Root ignores permissions, so the child becomes an unprivileged user first.
    if (geteuid() == 0)
    {
        [[maybe_unused]] auto g = setgid (65534);
        [[maybe_unused]] auto u = setuid (65534);
    }
}

// Three stereo captures of growing length (about 28, 52 and 76 KB as 24-bit WAV files);
// `gain` changes their samples, not their lengths.
std::unique_ptr<Processor> processorWithThreeCaptures (float gain = 1.0f)
{
    auto p = makePrepared (44100.0);
    p->setMatrixDimensions (3, 1);
    p->setListening (true);
    constexpr int spacing = 40000;
    Audio audio = makeSilence (2, 3 * spacing);
    for (int i = 0; i < 3; ++i)
        fillLevel (audio, i * spacing + 1000, 1000 + 4000 * i, gain * 0.2f * (float) (i + 1));
    feed (*p, audio);
    EXPECT_EQ (p->getNumCaptures(), 3);
    return p;
}

// Every entry of a folder by name: a file's bytes, or "<dir>" and its entries for a folder.
std::map<juce::String, juce::MemoryBlock> folderContents (const juce::File& folder)
{
    std::map<juce::String, juce::MemoryBlock> contents;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true))
    {
        juce::MemoryBlock bytes;
        if (f.isDirectory())
            bytes.append ("<dir>", 5);
        else
            f.loadFileAsData (bytes);
        contents[f.getRelativePathFrom (folder)] = bytes;
    }
    return contents;
}

// The same without the instrument presets, whose text depends on which cells were written.
std::map<juce::String, juce::MemoryBlock> withoutPresets (std::map<juce::String, juce::MemoryBlock> contents)
{
    contents.erase ("kit.sfz");
    contents.erase ("kit.dspreset");
    contents.erase ("kit.sf2");
    return contents;
}

// A folder holding an earlier take of the same names, and a file of the user's.
struct FolderWithEarlierTake
{
    TempFolder temp;
    juce::File folder = temp.root.getChildFile ("take");
    std::map<juce::String, juce::MemoryBlock> before;

    FolderWithEarlierTake()
    {
        auto earlier = processorWithThreeCaptures (0.5f);
        juce::String message;
        EXPECT_TRUE (earlier->exportSamplesToFolder (folder, "kit", message));
        folder.getChildFile ("notes.txt").replaceWithText ("the user's");
        before = folderContents (folder);
        EXPECT_EQ (before.size(), 7u); // three WAVs, three presets, the user's file
    }
};

// What a save of `p` writes when nothing goes wrong.
std::map<juce::String, juce::MemoryBlock> referenceExport (Processor& p, const juce::File& scratch)
{
    juce::String message;
    EXPECT_TRUE (p.exportSamplesToFolder (scratch, "kit", message));
    return folderContents (scratch);
}
} // namespace

TEST (ExportUnderFailure, ReadOnlyFolderKeepsTheEarlierTake)
{
    // The earlier files are writable but the folder is not: nothing may be deleted, appended to
    // or left behind.
    FolderWithEarlierTake f;
    for (const auto& entry : f.before)
        chmod (f.folder.getChildFile (entry.first).getFullPathName().toRawUTF8(), 0666);
    chmod (f.folder.getFullPathName().toRawUTF8(), 0555);
    f.before = folderContents (f.folder);

    auto p = processorWithThreeCaptures();
    const auto result = exportInChild (*p, f.folder, dropPrivileges);
    chmod (f.folder.getFullPathName().toRawUTF8(), 0755);

    EXPECT_EQ (result.message, "Saved 0 / 3 WAV files");
    EXPECT_FALSE (result.allWritten);
    EXPECT_TRUE (result.storeUnchanged);
    EXPECT_TRUE (folderContents (f.folder) == f.before);
}

TEST (ExportUnderFailure, FullDiskPartWayKeepsTheFilesItCouldNotReplace)
{
    // A file-size limit of 40 KB with SIGXFSZ ignored: writes past it fail like a full disk.
    FolderWithEarlierTake f;
    auto p = processorWithThreeCaptures();
    const auto fresh = referenceExport (*p, f.temp.root.getChildFile ("reference"));

    const auto result = exportInChild (*p, f.folder, []
    {
        signal (SIGXFSZ, SIG_IGN);
        rlimit limit { 40 * 1024, 40 * 1024 };
        setrlimit (RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ (result.message, "Saved 1 / 3 WAV files");
    EXPECT_FALSE (result.allWritten);
    EXPECT_TRUE (result.storeUnchanged);

    // The file that fitted is the new take; the two that did not are the earlier take, whole.
    auto expected = f.before;
    expected["kit_v01_rr01.wav"] = fresh.at ("kit_v01_rr01.wav");
    const auto after = folderContents (f.folder);
    EXPECT_TRUE (withoutPresets (after) == withoutPresets (expected));
    EXPECT_EQ (after.size(), 7u); // the presets replaced, no temporary file left
    EXPECT_TRUE (after.at ("kit.sfz") != f.before.at ("kit.sfz"));
}

TEST (ExportUnderFailure, TargetsThatCannotBeReplacedStayAsTheyWere)
{
    for (bool withContents : { false, true })
    {
        SCOPED_TRACE (withContents ? "a folder with a file in it" : "an empty folder");
        TempFolder temp;
        auto p = processorWithThreeCaptures();
        const auto fresh = referenceExport (*p, temp.root.getChildFile ("reference"));
        const auto folder = temp.root.getChildFile ("out");
        const auto blocker = folder.getChildFile ("kit_v02_rr01.wav");
        blocker.createDirectory();
        if (withContents)
            blocker.getChildFile ("keep.txt").replaceWithText ("mine");
        auto expected = folderContents (folder);

        juce::String message;
        EXPECT_FALSE (p->exportSamplesToFolder (folder, "kit", message));
        EXPECT_EQ (message, "Saved 2 / 3 WAV files");
        expected["kit_v01_rr01.wav"] = fresh.at ("kit_v01_rr01.wav");
        expected["kit_v03_rr01.wav"] = fresh.at ("kit_v03_rr01.wav");
        const auto after = folderContents (folder);
        EXPECT_TRUE (withoutPresets (after) == expected);
        EXPECT_EQ (after.size(), expected.size() + 3); // and the presets
    }
}

TEST (ExportUnderFailure, ATakenTemporaryNameIsLeftAlone)
{
    TempFolder temp;
    auto p = processorWithThreeCaptures();
    const auto fresh = referenceExport (*p, temp.root.getChildFile ("reference"));
    const auto folder = temp.root.getChildFile ("out");
    folder.createDirectory();
    folder.getChildFile (".kit_v01_rr01.wav.part").replaceWithText ("someone's");
    folder.getChildFile (".kit_v02_rr01.wav.part").createDirectory();
    folder.getChildFile (".kit_v02_rr01.wav.part1").replaceWithText ("also someone's");
    auto expected = folderContents (folder);

    juce::String message;
    EXPECT_TRUE (p->exportSamplesToFolder (folder, "kit", message));
    EXPECT_EQ (message, "Saved 3 / 3 WAV files");
    for (const auto& entry : fresh)
        expected[entry.first] = entry.second;
    EXPECT_TRUE (folderContents (folder) == expected);
}
