#include "TestSupport.h"

#include <cmath>
#include <limits>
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
// reports the message and whether the store was left as it was.
struct ChildExport
{
    juce::String message;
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
        juce::String message;
        p.exportSamplesToFolder (folder, "kit", message);
        const bool unchanged = p.getMatrixSnapshot() == before && p.getNumCaptures() == capturesBefore;
        const auto text = (unchanged ? "1" : "0") + message;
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
    return { text.substring (1), text.startsWith ("1") };
}

// Three stereo captures of growing length (about 28, 52 and 76 KB as 24-bit WAV files).
std::unique_ptr<Processor> processorWithThreeCaptures()
{
    auto p = makePrepared (44100.0);
    p->setMatrixDimensions (3, 1);
    p->setListening (true);
    constexpr int spacing = 40000;
    Audio audio = makeSilence (2, 3 * spacing);
    for (int i = 0; i < 3; ++i)
        fillLevel (audio, i * spacing + 1000, 1000 + 4000 * i, 0.2f * (float) (i + 1));
    feed (*p, audio);
    EXPECT_EQ (p->getNumCaptures(), 3);
    return p;
}

} // namespace

TEST (ExportUnderFailure, ReadOnlyFolderWritesNothing)
{
    TempFolder temp;
    auto p = processorWithThreeCaptures();
    const auto folder = temp.root.getChildFile ("locked");
    folder.createDirectory();
    folder.getChildFile ("kit_v01_rr01.wav").replaceWithText ("an earlier file");
    chmod (folder.getFullPathName().toRawUTF8(), 0555);

    // Root ignores permissions, so the child drops to an unprivileged user first.
    const auto result = exportInChild (*p, folder, []
    {
        if (geteuid() == 0)
        {
            [[maybe_unused]] auto g = setgid (65534);
            [[maybe_unused]] auto u = setuid (65534);
        }
    });
    EXPECT_EQ (result.message, "Saved 0 / 3 WAV files");
    EXPECT_TRUE (result.storeUnchanged);
    chmod (folder.getFullPathName().toRawUTF8(), 0755);
    EXPECT_EQ (folder.getChildFile ("kit_v01_rr01.wav").loadFileAsString(), "an earlier file");
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

TEST (ExportUnderFailure, FullDiskPartWayWritesWhatFits)
{
    // A file-size limit of 40 KB with SIGXFSZ ignored: writes past it fail like a full disk.
    TempFolder temp;
    auto p = processorWithThreeCaptures();
    const auto folder = temp.root.getChildFile ("small disk");
    folder.createDirectory();
    folder.getChildFile ("other.txt").replaceWithText ("untouched");

    const auto result = exportInChild (*p, folder, []
    {
        signal (SIGXFSZ, SIG_IGN);
        rlimit limit { 40 * 1024, 40 * 1024 };
        setrlimit (RLIMIT_FSIZE, &limit);
    });
    EXPECT_TRUE (result.storeUnchanged);
    EXPECT_EQ (result.message, "Saved 1 / 3 WAV files");
    // The file that fitted is whole; the others stay as far as they were written.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (folder.getChildFile ("kit_v01_rr01.wav").createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, captureInCell (*p, 0, 0).audio.getNumSamples());
    EXPECT_LE (folder.getChildFile ("kit_v02_rr01.wav").getSize(), 40 * 1024);
    EXPECT_EQ (folder.getChildFile ("other.txt").loadFileAsString(), "untouched");
}

TEST (ExportUnderFailure, AnEmptyDirectoryInTheWayIsReplaced)
{
    TempFolder temp;
    auto p = processorWithThreeCaptures();
    temp.root.getChildFile ("kit_v02_rr01.wav").createDirectory();
    juce::String message;
    EXPECT_TRUE (p->exportSamplesToFolder (temp.root, "kit", message));
    EXPECT_EQ (message, "Saved 3 / 3 WAV files");
    EXPECT_TRUE (temp.root.getChildFile ("kit_v02_rr01.wav").existsAsFile());
}
