#include "TestSupport.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace
{
// Runs a command and returns its standard output as raw bytes.
juce::MemoryBlock runForOutput (const juce::StringArray& command)
{
    juce::ChildProcess process;
    juce::MemoryBlock out;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return out;
    char chunk[65536];
    for (;;)
    {
        const int n = process.readProcessOutput (chunk, sizeof (chunk));
        if (n <= 0)
            break;
        out.append (chunk, (size_t) n);
    }
    process.waitForProcessToFinish (10000);
    return out;
}

juce::String soxi (const juce::String& flag, const juce::File& file)
{
    return runForOutput ({ "soxi", flag, file.getFullPathName() }).toString().trim();
}

// Samples as 24-bit integers, read by sox (independent of the framework), interleaved.
std::vector<int> soxSamples24 (const juce::File& file)
{
    const auto raw = runForOutput ({ "sox", file.getFullPathName(), "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", "-" });
    std::vector<int> samples (raw.getSize() / 4);
    for (size_t i = 0; i < samples.size(); ++i)
    {
        int32_t v;
        std::memcpy (&v, static_cast<const char*> (raw.getData()) + 4 * i, 4);
        samples[i] = v / 256;
    }
    return samples;
}

// A processor holding stereo captures dealt into a grid of the given size.
std::unique_ptr<Processor> processorWithCaptures (int channels, const std::vector<float>& amplitudes, int columns, int rows)
{
    auto p = makePrepared (44100.0, channels);
    p->setMatrixDimensions (columns, rows);
    p->setListening (true);
    Audio audio = makeSilence (channels, clickSpacing * (int) amplitudes.size());
    for (size_t i = 0; i < amplitudes.size(); ++i)
        for (int k = 0; k < 600; ++k)
            for (int ch = 0; ch < channels; ++ch)
                audio[(size_t) ch][i * clickSpacing + clickOffset + (size_t) k] =
                    amplitudes[i] * (ch == 0 ? 1.0f : -0.5f) * std::sin ((float) k * 0.3f) * (float) (600 - k) / 600.0f;
    feed (*p, audio);
    return p;
}

juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}

// Everything but the instrument presets, which have tests of their own.
juce::StringArray wavNamesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& n : namesIn (folder))
        if (! n.endsWith (".sfz") && ! n.endsWith (".dspreset") && ! n.endsWith (".sf2"))
            names.add (n);
    return names;
}

void expectFileHoldsCapture (const juce::File& file, const Processor::CapturedSample& capture)
{
    SCOPED_TRACE (file.getFileName().toStdString());
    const int channels = capture.audio.getNumChannels();
    const int length = capture.audio.getNumSamples();

    // The framework's reader.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->bitsPerSample, 24u);
    EXPECT_FALSE (reader->usesFloatingPointData);
    EXPECT_EQ ((int) reader->numChannels, channels);
    EXPECT_EQ (reader->sampleRate, capture.sampleRate);
    EXPECT_EQ (reader->lengthInSamples, length);

    // sox, independently.
    EXPECT_EQ (soxi ("-b", file), "24");
    EXPECT_EQ (soxi ("-c", file), juce::String (channels));
    EXPECT_EQ (soxi ("-r", file), juce::String ((int) capture.sampleRate));
    EXPECT_EQ (soxi ("-s", file), juce::String (length));
    const auto samples = soxSamples24 (file);
    ASSERT_EQ (samples.size(), (size_t) (channels * length));
    for (int i = 0; i < length; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            const double expected = (double) capture.audio.getSample (ch, i) * 8388608.0;
            ASSERT_NEAR ((double) samples[(size_t) (i * channels + ch)], expected, 1.0) << ch << "," << i;
        }
}
} // namespace

TEST (Export, WritesEveryOccupiedCellAsA24BitWav)
{
    for (int channels : { 1, 2 })
    {
        TempFolder temp;
        // A 2 x 2 grid with three captures: column 1 full, column 2 row 1.
        auto p = processorWithCaptures (channels, { 0.5f, 0.2f, 0.8f }, 2, 2);
        ASSERT_EQ (p->getNumCaptures(), 3);
        const auto folder = temp.root.getChildFile ("new folder");
        juce::String message;
        EXPECT_TRUE (p->exportSamplesToFolder (folder, "kick", message));
        EXPECT_EQ (message, "Saved 3 / 3 WAV files");
        EXPECT_EQ (wavNamesIn (folder), juce::StringArray ({ "kick_v01_rr01.wav", "kick_v01_rr02.wav", "kick_v02_rr01.wav" }));

        expectFileHoldsCapture (folder.getChildFile ("kick_v01_rr01.wav"), captureInCell (*p, 0, 0));
        expectFileHoldsCapture (folder.getChildFile ("kick_v01_rr02.wav"), captureInCell (*p, 0, 1));
        expectFileHoldsCapture (folder.getChildFile ("kick_v02_rr01.wav"), captureInCell (*p, 1, 0));
    }
}

TEST (Export, KeepsEachCapturesOwnSampleRate)
{
    TempFolder temp;
    auto p = processorWithCaptures (2, { 0.5f }, 12, 5);
    p->prepareToPlay (48000.0, 512);
    juce::String message;
    p->exportSamplesToFolder (temp.root, "snare", message);
    EXPECT_EQ (soxi ("-r", temp.root.getChildFile ("snare_v01_rr01.wav")), "44100");
}

TEST (Export, OnlyTheCurrentGridIsWritten)
{
    TempFolder temp;
    auto p = processorWithCaptures (1, { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f }, 12, 5);
    p->setMatrixDimensions (2, 2);
    juce::String message;
    p->exportSamplesToFolder (temp.root, "tom", message);
    EXPECT_EQ (message, "Saved 4 / 4 WAV files");
    EXPECT_EQ (wavNamesIn (temp.root), juce::StringArray ({ "tom_v01_rr01.wav", "tom_v01_rr02.wav", "tom_v02_rr01.wav", "tom_v02_rr02.wav" }));

    p->setMatrixDimensions (12, 5);
    p->exportSamplesToFolder (temp.root, "tom", message);
    EXPECT_EQ (message, "Saved 7 / 7 WAV files");
    EXPECT_TRUE (temp.root.getChildFile ("tom_v02_rr02.wav").existsAsFile());
}

TEST (Export, BaseNamesNeverLeaveTheFolder)
{
    // Whatever the typed name holds, every file lands directly in the chosen folder, visible:
    // not in the working directory, the home folder, another user's home or the parent.
    struct Case { const char* base; const char* firstFile; };
    const Case cases[] = {
        { "kick", "kick_v01_rr01.wav" },
        { "  kick  ", "kick_v01_rr01.wav" },
        { "~", "~_v01_rr01.wav" },
        { "~kick", "~kick_v01_rr01.wav" },
        { "~/x", "~x_v01_rr01.wav" },
        { "~root", "~root_v01_rr01.wav" },
        { "../x", "x_v01_rr01.wav" },
        { ". . x", "x_v01_rr01.wav" },
        { ".hidden", "hidden_v01_rr01.wav" },
        { "x/../..", "x...._v01_rr01.wav" },
        { "a/b", "ab_v01_rr01.wav" },
        { "a\\b", "ab_v01_rr01.wav" },
        { "/tmp/abs", "tmpabs_v01_rr01.wav" },
        { "***", "autosample_v01_rr01.wav" },
        { "   ", "autosample_v01_rr01.wav" },
        { "", "autosample_v01_rr01.wav" },
        { "..", "autosample_v01_rr01.wav" },
        { ".", "autosample_v01_rr01.wav" },
        { " ... ", "autosample_v01_rr01.wav" },
    };
    auto p = processorWithCaptures (1, { 0.5f }, 12, 5);
    TempFolder elsewhere;
    const auto home = elsewhere.root.getChildFile ("home"), cwd = elsewhere.root.getChildFile ("cwd");
    home.createDirectory();
    cwd.createDirectory();
    const auto oldCwd = juce::File::getCurrentWorkingDirectory();
    const juce::String oldHome (getenv ("HOME"));
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    cwd.setAsCurrentWorkingDirectory();

    for (const auto& c : cases)
    {
        TempFolder temp;
        const auto folder = temp.root.getChildFile ("out");
        juce::String message;
        EXPECT_TRUE (p->exportSamplesToFolder (folder, c.base, message)) << c.base;
        const auto base = juce::String (c.firstFile).upToLastOccurrenceOf ("_v01", false, false);
        juce::StringArray expected { c.firstFile, base + ".dspreset", base + ".sf2", base + ".sfz" };
        expected.sort (false);
        EXPECT_EQ (namesIn (folder).joinIntoString ("|"), expected.joinIntoString ("|")) << c.base;
        EXPECT_EQ (namesIn (temp.root), juce::StringArray ("out")) << c.base;
        auto wouldWrite = p->exportFileNames (c.base);
        wouldWrite.sort (false);
        EXPECT_EQ (wouldWrite.joinIntoString ("|"), expected.joinIntoString ("|")) << c.base;
    }
    EXPECT_EQ (namesIn (elsewhere.root), juce::StringArray ({ "cwd", "home" }));
    EXPECT_EQ (cwd.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (home.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    setenv ("HOME", oldHome.toRawUTF8(), 1);
    oldCwd.setAsCurrentWorkingDirectory();
}

TEST (Export, UnsavedCapturesCountUntilTheWholeGridIsSaved)
{
    TempFolder temp;
    auto p = processorWithCaptures (1, { 0.1f, 0.2f, 0.3f }, 12, 5);
    EXPECT_EQ (p->getUnsavedCaptureCount(), 3);

    juce::String message;
    ASSERT_TRUE (p->exportSamplesToFolder (temp.root, "a", message));
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0);

    p->setMatrixDimensions (12, 5); // the same deal: still saved
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0);

    p->setMatrixDimensions (1, 1); // re-dealt: one cell shown, the others not saved that way
    EXPECT_EQ (p->getUnsavedCaptureCount(), 3);
    ASSERT_TRUE (p->exportSamplesToFolder (temp.root, "b", message));
    EXPECT_EQ (p->getUnsavedCaptureCount(), 2); // two captures outside the saved grid

    // A failed save leaves everything unsaved.
    p->setMatrixDimensions (12, 5);
    const auto blocked = temp.root.getChildFile ("c_v01_rr02.wav");
    blocked.createDirectory();
    blocked.getChildFile ("x").replaceWithText ("x");
    EXPECT_FALSE (p->exportSamplesToFolder (temp.root, "c", message));
    EXPECT_EQ (p->getUnsavedCaptureCount(), 3);

    // A new capture after a good save counts, and so does everything it re-dealt.
    ASSERT_TRUE (p->exportSamplesToFolder (temp.root, "d", message));
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0);
    p->setListening (true);
    feed (*p, clickTrain (1, { 0.05f }));
    EXPECT_EQ (p->getNumCaptures(), 4);
    EXPECT_EQ (p->getUnsavedCaptureCount(), 4);

    p->clearAllCaptures();
    EXPECT_EQ (p->getUnsavedCaptureCount(), 0);
}

TEST (Export, NothingToSaveTouchesNothing)
{
    TempFolder temp;
    Processor p;
    const auto folder = temp.root.getChildFile ("never");
    juce::String message;
    EXPECT_FALSE (p.exportSamplesToFolder (folder, "kick", message));
    EXPECT_EQ (message, "No samples to save");
    EXPECT_FALSE (folder.exists());

    // Captures outside the current grid do not count either.
    auto q = processorWithCaptures (1, { 0.5f }, 12, 5);
    q->clearAllCaptures();
    EXPECT_FALSE (q->exportSamplesToFolder (folder, "kick", message));
    EXPECT_EQ (message, "No samples to save");
}

TEST (Export, AFolderThatCannotBeCreated)
{
    TempFolder temp;
    const auto aFile = temp.root.getChildFile ("plain.txt");
    aFile.replaceWithText ("not a folder");
    auto p = processorWithCaptures (1, { 0.5f }, 12, 5);
    juce::String message;
    EXPECT_FALSE (p->exportSamplesToFolder (aFile.getChildFile ("sub"), "kick", message));
    EXPECT_EQ (message, "Cannot create output folder");
    EXPECT_FALSE (p->exportSamplesToFolder (aFile, "kick", message));
    EXPECT_EQ (message, "Cannot create output folder");
    EXPECT_EQ (aFile.loadFileAsString(), "not a folder");
}

TEST (Export, AFileThatCannotBeOpenedIsSkippedAndCounted)
{
    TempFolder temp;
    auto p = processorWithCaptures (2, { 0.2f, 0.4f, 0.6f }, 3, 1);
    // A non-empty directory stands where the second file should go.
    const auto blocker = temp.root.getChildFile ("hit_v02_rr01.wav");
    blocker.createDirectory();
    blocker.getChildFile ("keep.txt").replaceWithText ("mine");

    juce::String message;
    EXPECT_FALSE (p->exportSamplesToFolder (temp.root, "hit", message));
    EXPECT_EQ (message, "Saved 2 / 3 WAV files");
    expectFileHoldsCapture (temp.root.getChildFile ("hit_v01_rr01.wav"), captureInCell (*p, 0, 0));
    expectFileHoldsCapture (temp.root.getChildFile ("hit_v03_rr01.wav"), captureInCell (*p, 2, 0));
    EXPECT_EQ (blocker.getChildFile ("keep.txt").loadFileAsString(), "mine");
}

// File names hold 255 bytes: the longest base leaves room for "_v12_rr05.wav", and the
// temporary file beside a name that long takes a short name of its own.
TEST (Export, LongNamesUpToTheFileSystemsLimit)
{
    const auto repeat = [] (const char* text, int times) { return juce::String::repeatedString (juce::CharPointer_UTF8 (text), times); };
    struct Case { juce::String base; bool fits; };
    const Case cases[] {
        { repeat ("\xc3\xa9", 121), true },                  // 242 bytes: "_v01_rr01.wav" makes 255
        { repeat ("\xe6\x9d\xb1", 80) + "ab", true },       // 242 bytes of 82 characters
        { repeat ("\xc3\xa9", 125) + "a", false },           // 251 bytes
    };
    auto p = processorWithCaptures (1, { 0.3f, 0.6f }, 2, 1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.base.getNumBytesAsUTF8());
        TempFolder temp;
        const auto first = ventora::exportTarget (temp.root, ventora::exportFileName (c.base, 0, 0));
        if (c.fits)
        {
            first.replaceWithText ("an older take"); // replaced through a temporary file
            const auto result = p->exportSamples (temp.root, c.base);
            EXPECT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("\n");
            expectFileHoldsCapture (first, captureInCell (*p, 0, 0));
            EXPECT_EQ (temp.root.getNumberOfChildFiles (juce::File::findFiles), 5); // two WAVs, three presets
        }
        else
        {
            EXPECT_EQ (p->exportSamples (temp.root, c.base).message, "Name too long: 251 bytes, at most 242 (file names hold 255)");
            EXPECT_EQ (temp.root.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
        }
    }
}

TEST (Export, ReExportReplacesSameNamedFilesOnly)
{
    TempFolder temp;
    temp.root.getChildFile ("notes.txt").replaceWithText ("keep me");
    temp.root.getChildFile ("kick_v09_rr01.wav").replaceWithText ("an older take");
    temp.root.getChildFile ("kick_v01_rr01.wav").replaceWithText ("stale");

    auto p = processorWithCaptures (1, { 0.3f, 0.6f }, 12, 5);
    juce::String message;
    EXPECT_TRUE (p->exportSamplesToFolder (temp.root, "kick", message));
    EXPECT_TRUE (p->exportSamplesToFolder (temp.root, "kick", message));
    EXPECT_EQ (message, "Saved 2 / 2 WAV files");

    expectFileHoldsCapture (temp.root.getChildFile ("kick_v01_rr01.wav"), captureInCell (*p, 0, 0));
    expectFileHoldsCapture (temp.root.getChildFile ("kick_v01_rr02.wav"), captureInCell (*p, 0, 1));
    EXPECT_EQ (temp.root.getChildFile ("notes.txt").loadFileAsString(), "keep me");
    EXPECT_EQ (temp.root.getChildFile ("kick_v09_rr01.wav").loadFileAsString(), "an older take");
}

// The save converts samples to 24 bits on a faster path of its own: every file must hold the
// very bytes the framework's WAV writer gives for the same audio.
TEST (Export, WavBytesMatchTheFrameworksWriter)
{
    TempFolder temp;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float edges[] { 1.0f, -1.0f, 1.5f, -1.5f, 0.0f, -0.0f, 1.0e-40f, -1.0e-40f, 0.99999994f, -0.99999994f,
                          0.5f / 2147483647.0f, 1.5f / 2147483647.0f, 2.5f / 2147483647.0f, -2.5f / 2147483647.0f };
    struct Case { int channels, length; bool withNaN; };
    const Case cases[] { { 1, 1, false }, { 2, 3, false }, { 1, 4097, false }, { 2, 9000, false }, { 2, 20, true } };

    std::vector<ventora::ExportCell> cells;
    std::vector<std::shared_ptr<juce::AudioBuffer<float>>> audios;
    juce::Random random (7);
    for (size_t c = 0; c < std::size (cases); ++c)
    {
        auto audio = std::make_shared<juce::AudioBuffer<float>> (cases[c].channels, cases[c].length);
        for (int ch = 0; ch < cases[c].channels; ++ch)
            for (int i = 0; i < cases[c].length; ++i)
                audio->setSample (ch, i, i < (int) std::size (edges) ? edges[i] * (ch == 0 ? 1.0f : -1.0f)
                                                                   : random.nextFloat() * 2.2f - 1.1f);
        if (cases[c].withNaN)
            audio->setSample (0, 17, nan);
        audios.push_back (audio);
        cells.push_back ({ audio, 48000.0, (int) c, 0 });
    }

    ventora::ExportOptions noPresets;
    noPresets.writeSfz = noPresets.writeDecentSampler = false;
    const auto result = ventora::writeExport (temp.root, "edge", cells, noPresets);
    ASSERT_TRUE (result.everythingWritten()) << result.failures.joinIntoString ("; ");

    juce::WavAudioFormat wav;
    for (size_t c = 0; c < cells.size(); ++c)
    {
        SCOPED_TRACE ("case " + std::to_string (c));
        juce::MemoryBlock expected;
        {
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (
                new juce::MemoryOutputStream (expected, false), 48000.0,
                juce::AudioChannelSet::canonicalChannelSet (audios[c]->getNumChannels()), 24, {}, 0));
            ASSERT_NE (writer, nullptr);
            writer->writeFromAudioSampleBuffer (*audios[c], 0, audios[c]->getNumSamples());
        }
        juce::MemoryBlock written;
        ASSERT_TRUE (temp.root.getChildFile (ventora::exportFileName ("edge", (int) c, 0)).loadFileAsData (written));
        EXPECT_TRUE (written == expected) << written.getSize() << " bytes, expected " << expected.getSize();
    }
}

TEST (ExportLoudness, ChoicesReadAsWrittenAndNothingElse)
{
    struct Case { const char* text; bool ok; ventora::LoudnessChoice expected; };
    const Case cases[] = {
        { "as-played", true, {} },
        { "instrument", true, { ventora::LoudnessMode::instrument } },
        { "lufs:-16", true, { ventora::LoudnessMode::eachSample, -16.0 } },
        { "LUFS:-23.5", true, { ventora::LoudnessMode::eachSample, -23.5 } },
        { "lufs:0", true, { ventora::LoudnessMode::eachSample, 0.0 } },
        { "lufs:", false, {} }, { "lufs:3", false, {} }, { "lufs:-61", false, {} }, { "lufs:x", false, {} },
        { "loud", false, {} }, { "", false, {} },
    };
    for (const auto& c : cases)
    {
        ventora::LoudnessChoice choice { ventora::LoudnessMode::instrument };
        const auto before = choice;
        EXPECT_EQ (ventora::parseLoudness (c.text, choice), c.ok) << c.text;
        EXPECT_TRUE (choice == (c.ok ? c.expected : before)) << c.text;
        if (c.ok)
        {
            ventora::LoudnessChoice back;
            EXPECT_TRUE (ventora::parseLoudness (ventora::formatLoudness (choice), back) && back == choice) << c.text;
        }
    }
}

TEST (ExportLoudness, OneGainKeepsTheDynamicsAndOneLoudnessHandsThemToVelocity)
{
    // Three layers of a tone at different levels, the softest with a sharp click on top.
    std::vector<ventora::ExportCell> cells;
    const float levels[] = { 0.05f, 0.2f, 0.4f };
    for (int v = 0; v < 3; ++v)
    {
        auto audio = std::make_shared<juce::AudioBuffer<float>> (2, 48000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio->getNumSamples(); ++i)
                audio->setSample (ch, i, levels[v] * (float) std::sin (0.0573 * i));
        if (v == 0)
            audio->setSample (0, 100, 0.9f);
        cells.push_back ({ audio, 48000.0, v, 0 });
    }
    const auto peaksOf = [] (const juce::File& folder)
    {
        std::vector<float> peaks;
        for (int v = 0; v < 3; ++v)
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> r (wav.createReaderFor (folder.getChildFile (ventora::exportFileName ("tone", v, 0)).createInputStream().release(), true));
            juce::AudioBuffer<float> audio ((int) r->numChannels, (int) r->lengthInSamples);
            r->read (&audio, 0, audio.getNumSamples(), 0, true, true);
            peaks.push_back (audio.getMagnitude (0, audio.getNumSamples()));
            peaks.push_back ((float) ventora::measureLoudness (audio, 48000.0));
        }
        return peaks;
    };

    TempFolder temp;
    ventora::ExportOptions options;
    options.loudness = { ventora::LoudnessMode::instrument };
    ASSERT_TRUE (ventora::writeExport (temp.root.getChildFile ("one"), "tone", cells, options).everythingWritten());
    const auto one = peaksOf (temp.root.getChildFile ("one"));
    EXPECT_NEAR (juce::Decibels::gainToDecibels (one[0]), -1.0, 0.01) << "the loudest peak (the click) at -1 dBFS";
    for (size_t v = 1; v < 3; ++v)
        EXPECT_NEAR (one[2 * v + 1] - one[1], 20.0 * std::log10 (levels[v] / levels[0]), 0.1) << "the layers keep their levels against each other";
    EXPECT_TRUE (temp.root.getChildFile ("one/tone.sfz").loadFileAsString().contains ("amp_veltrack=0\n"));

    options.loudness = { ventora::LoudnessMode::eachSample, -20.0 };
    ASSERT_TRUE (ventora::writeExport (temp.root.getChildFile ("each"), "tone", cells, options).everythingWritten());
    const auto each = peaksOf (temp.root.getChildFile ("each"));
    EXPECT_NEAR (each[3], -20.0, 0.1);
    EXPECT_NEAR (each[5], -20.0, 0.1);
    // The click would clip on the way to -20 LUFS: that sample stops with its peak at -1 dBFS.
    EXPECT_NEAR (juce::Decibels::gainToDecibels (each[0]), -1.0, 0.01);
    EXPECT_LT (each[1], -20.0);
    // Velocity carries the dynamics now, in every preset.
    EXPECT_TRUE (temp.root.getChildFile ("each/tone.sfz").loadFileAsString().contains ("amp_veltrack=100\n"));
    EXPECT_TRUE (temp.root.getChildFile ("each/tone.dspreset").loadFileAsString().contains ("ampVelTrack=\"1\""));
}
