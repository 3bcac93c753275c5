// Runs the ventora-slice binary the way a user would, on recordings written here.
#include "RecordingSlicer.h"
#include "StrictXml.h"
#include "TestSupport.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <sys/stat.h>

#ifndef VENTORA_SLICE_PATH
#error "VENTORA_SLICE_PATH must name the tool under test"
#endif

namespace
{
struct Run
{
    int exitCode = -1;
    juce::String output;
};

Run slice (juce::StringArray args)
{
    args.insert (0, VENTORA_SLICE_PATH);
    juce::ChildProcess process;
    Run run;
    if (! process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    run.exitCode = (int) process.getExitCode();
    return run;
}

// Decaying 220 Hz hits, one per gain, 0.5 s apart, starting at 0.25 s.
juce::AudioBuffer<float> hitsRecording (const std::vector<float>& gains, int channels, double rate, double trailingSeconds = 0.6)
{
    const int spacing = (int) (0.5 * rate);
    const int start = (int) (0.25 * rate);
    const int length = start + spacing * (int) gains.size() + (int) (trailingSeconds * rate);
    juce::AudioBuffer<float> audio (channels, length);
    audio.clear();
    for (size_t h = 0; h < gains.size(); ++h)
        for (int i = 0; i < (int) (0.15 * rate); ++i)
            for (int ch = 0; ch < channels; ++ch)
                audio.setSample (ch, start + (int) h * spacing + i,
                                 gains[h] * std::sin (2.0f * juce::MathConstants<float>::pi * 220.0f * (float) i / (float) rate)
                                     * std::exp (-(float) i / (float) (0.03 * rate)) * (ch == 0 ? 1.0f : 0.8f));
    return audio;
}

juce::File writeAudioFile (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& audio,
                           double rate, int bits, const juce::StringPairArray& metadata = {})
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (file.createOutputStream().release(), rate,
                                                                            (unsigned int) audio.getNumChannels(), bits, metadata, 0));
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return file;
}

juce::File writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 32)
{
    juce::WavAudioFormat wav;
    return writeAudioFile (wav, file, audio, rate, bits);
}

juce::var parseJson (const Run& run)
{
    return juce::JSON::parse (run.output);
}
} // namespace

TEST (Slicer, HelpDocumentsEveryFlag)
{
    const auto run = slice ({ "--help" });
    EXPECT_EQ (run.exitCode, 0);
    for (auto flag : { "--out", "--base", "--columns", "--rows", "--retrigger-ms", "--block-size", "--instrument", "--root-key", "--sort", "--json" })
        EXPECT_TRUE (run.output.contains (flag)) << flag;
}

// The About card shows the same string: both come from the project's version.
TEST (Slicer, VersionIsTheProjectVersion)
{
    const auto run = slice ({ "--version" });
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_EQ (run.output, juce::String ("ventora-slice " JucePlugin_VersionString "\n"));
}

TEST (Slicer, KnownHitsLandInLoudnessOrder)
{
    TempFolder temp;
    const std::vector<float> gains { 0.6f, 0.15f, 0.9f, 0.3f, 0.45f, 0.75f };
    const auto input = writeWav (temp.root.getChildFile ("snare take.wav"), hitsRecording (gains, 2, 48000.0), 48000.0);
    const auto out = temp.root.getChildFile ("out");

    const auto run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--columns", "3", "--rows", "3", "--json" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto json = parseJson (run);
    EXPECT_EQ (json["message"].toString(), "Saved 6 / 6 WAV files");
    EXPECT_FALSE ((bool) json["stoppedEarly"]);

    const auto* cells = json["cells"].getArray();
    ASSERT_NE (cells, nullptr);
    ASSERT_EQ (cells->size(), 6);
    const char* names[] = { "snare take_v01_rr01.wav", "snare take_v01_rr02.wav", "snare take_v01_rr03.wav",
                            "snare take_v02_rr01.wav", "snare take_v02_rr02.wav", "snare take_v02_rr03.wav" };
    const float sortedGains[] = { 0.15f, 0.3f, 0.45f, 0.6f, 0.75f, 0.9f };
    for (int i = 0; i < 6; ++i)
    {
        const auto& cell = (*cells)[i];
        EXPECT_EQ (cell["file"].toString(), names[i]);
        EXPECT_TRUE (out.getChildFile (names[i]).existsAsFile());
        // The hits peak a little below their gain (the sine's first crest).
        const double peakDb = (double) cell["peakDb"];
        EXPECT_LT (peakDb, juce::Decibels::gainToDecibels (sortedGains[i]) + 0.01) << i;
        EXPECT_GT (peakDb, juce::Decibels::gainToDecibels (sortedGains[i]) - 1.0) << i;
        EXPECT_NEAR ((double) cell["milliseconds"], 1000.0 * (int) cell["samples"] / 48000.0, 1e-6);
    }
}

TEST (Slicer, BlockSizeDoesNotChangeWhatIsCaptured)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("hits.wav"), hitsRecording ({ 0.5f, 0.2f, 0.8f, 0.35f }, 2, 44100.0), 44100.0);

    juce::Array<juce::MemoryBlock> reference;
    for (int blockSize : { 512, 1, 63, 4096 })
    {
        const auto out = temp.root.getChildFile ("out" + juce::String (blockSize));
        const auto run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--block-size", juce::String (blockSize) });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        auto files = out.findChildFiles (juce::File::findFiles, false, "*.wav");
        files.sort();
        ASSERT_EQ (files.size(), 4);
        for (int i = 0; i < files.size(); ++i)
        {
            juce::MemoryBlock bytes;
            files[i].loadFileAsData (bytes);
            if (reference.size() < files.size())
                reference.add (bytes);
            else
                EXPECT_TRUE (bytes == reference[i]) << files[i].getFileName() << " differs at block size " << blockSize;
        }
    }
}

TEST (Slicer, AHitAtTheVeryEndIsFinished)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("end.wav"), hitsRecording ({ 0.5f }, 1, 44100.0, 0.01), 44100.0);
    const auto run = slice ({ input.getFullPathName(), "--out", temp.root.getChildFile ("o").getFullPathName(), "--json" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (parseJson (run)["message"].toString(), "Saved 1 / 1 WAV files");
}

TEST (Slicer, StopsEarlyWhenTheGridIsFull)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("many.wav"), hitsRecording ({ 0.3f, 0.5f, 0.7f, 0.2f, 0.4f }, 1, 44100.0), 44100.0);
    const auto out = temp.root.getChildFile ("o");
    auto run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--columns", "1", "--rows", "2" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("Grid full: stopped reading at")) << run.output;
    EXPECT_TRUE (run.output.contains ("Saved 2 / 2 WAV files")) << run.output;

    run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--columns", "1", "--rows", "2", "--json" });
    EXPECT_TRUE ((bool) parseJson (run)["stoppedEarly"]);
}

TEST (Slicer, OutOfRangeGridValuesClampLikeTheApp)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("two.wav"), hitsRecording ({ 0.3f, 0.6f }, 1, 44100.0), 44100.0);
    const auto run = slice ({ input.getFullPathName(), "--out", temp.root.getChildFile ("o").getFullPathName(),
                              "--columns", "0", "--rows", "99", "--retrigger-ms", "1", "--json" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    const auto json = parseJson (run);
    const auto* cells = json["cells"].getArray();
    ASSERT_NE (cells, nullptr);
    ASSERT_EQ (cells->size(), 2);
    EXPECT_EQ ((*cells)[1]["file"].toString(), "two_v01_rr02.wav"); // one column of five rows
}

TEST (Slicer, ErrorsNameTheProblemAndWriteNothing)
{
    TempFolder temp;
    const auto good = writeWav (temp.root.getChildFile ("good.wav"), hitsRecording ({ 0.5f }, 1, 44100.0), 44100.0);
    const auto garbage = temp.root.getChildFile ("garbage.wav");
    garbage.replaceWithText ("RIFF but not really a wave file at all");
    const auto quad = writeWav (temp.root.getChildFile ("quad.wav"), hitsRecording ({ 0.5f }, 4, 44100.0), 44100.0);
    const auto silent = writeWav (temp.root.getChildFile ("silent.wav"), hitsRecording ({}, 1, 44100.0), 44100.0);
    const auto aFile = temp.root.getChildFile ("a-file");
    aFile.replaceWithText ("x");
    const auto out = temp.root.getChildFile ("out");
    const auto o = out.getFullPathName();

    struct Case { juce::StringArray args; int exitCode; const char* mentions; };
    const Case cases[] = {
        { { temp.root.getChildFile ("missing.wav").getFullPathName(), "--out", o }, 2, "missing.wav" },
        { { garbage.getFullPathName(), "--out", o }, 2, "garbage.wav" },
        { { quad.getFullPathName(), "--out", o }, 2, "quad.wav" },
        { { good.getFullPathName() }, 2, "--out" },
        { { "--out", o }, 2, "INPUT" },
        { { good.getFullPathName(), "--out", o, "--frobnicate" }, 2, "--frobnicate" },
        { { good.getFullPathName(), "--out", o, "--columns", "many" }, 2, "--columns" },
        { { good.getFullPathName(), "--out", o, "--block-size", "0" }, 2, "--block-size" },
        { { good.getFullPathName(), "--out", o, "--rows" }, 2, "--rows" },
        { { good.getFullPathName(), "--out", aFile.getFullPathName() }, 2, "a-file" },
        { { good.getFullPathName(), "--out", o, "--instrument", "wav" }, 2, "--instrument" },
        { { good.getFullPathName(), "--out", o, "--instrument", "sfz,kontakt" }, 2, "--instrument" },
        { { good.getFullPathName(), "--out", o, "--root-key", "128" }, 2, "--root-key" },
        { { good.getFullPathName(), "--out", o, "--root-key", "-1" }, 2, "--root-key" },
        { { good.getFullPathName(), "--out", o, "--root-key", "0" }, 2, "DecentSampler's 1..127" },
        { { good.getFullPathName(), "--out", o, "--root-key", "0", "--instrument", "dspreset" }, 2, "DecentSampler's 1..127" },
        { { silent.getFullPathName(), "--out", o }, 1, "No samples to save" },
    };
    for (const auto& c : cases)
    {
        const auto run = slice (c.args);
        EXPECT_EQ (run.exitCode, c.exitCode) << c.args.joinIntoString (" ") << "\n" << run.output;
        EXPECT_TRUE (run.output.contains (c.mentions)) << c.args.joinIntoString (" ") << "\n" << run.output;
        EXPECT_FALSE (out.exists()) << c.args.joinIntoString (" ");
    }
    EXPECT_EQ (aFile.loadFileAsString(), "x");
}

TEST (Slicer, BaseNamesNeverLeaveTheOutFolder)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("one.wav"), hitsRecording ({ 0.5f }, 1, 44100.0), 44100.0);
    struct Case { const char* base; const char* file; };
    const Case cases[] = {
        { "~kick", "~kick_v01_rr01.wav" },
        { "~", "~_v01_rr01.wav" },
        { "~/x", "~x_v01_rr01.wav" },
        { "..", "autosample_v01_rr01.wav" },
        { "../up", "up_v01_rr01.wav" },
        { ".hidden", "hidden_v01_rr01.wav" },
        { " spaced ", "spaced_v01_rr01.wav" },
    };
    for (const auto& c : cases)
    {
        const auto out = temp.root.getChildFile ("out");
        const auto run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--base", c.base, "--json" });
        EXPECT_EQ (run.exitCode, 0) << c.base << "\n" << run.output;
        EXPECT_EQ (parseJson (run)["cells"][0]["file"].toString(), c.file) << c.base;
        const auto base = juce::String (c.file).upToLastOccurrenceOf ("_v01", false, false);
        EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 4) << c.base;
        for (const auto& name : { juce::String (c.file), base + ".sfz", base + ".dspreset", base + ".sf2" })
            EXPECT_TRUE (juce::File (out.getFullPathName() + "/" + name).existsAsFile()) << c.base << ": " << name; // not getChildFile: it reads "~"
        EXPECT_EQ (temp.root.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2) << c.base; // one.wav and out
        out.deleteRecursively();
    }
}

TEST (Slicer, ReplacesWithoutAskingAndSaysHowMany)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("pair.wav"), hitsRecording ({ 0.3f, 0.6f }, 1, 44100.0), 44100.0);
    const auto out = temp.root.getChildFile ("out");
    out.createDirectory();
    out.getChildFile ("pair_v02_rr01.wav").replaceWithText ("old");
    out.getChildFile ("pair_v01_rr01.wav").replaceWithText ("old");

    auto run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--columns", "1", "--rows", "2" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("Saved 2 / 2 WAV files\nInstrument: pair.sfz, pair.dspreset, pair.sf2\nReplaced 1 existing file\n")) << run.output;
    EXPECT_GT (out.getChildFile ("pair_v01_rr01.wav").getSize(), 1000);
    EXPECT_EQ (out.getChildFile ("pair_v02_rr01.wav").loadFileAsString(), "old");

    run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--columns", "1", "--rows", "2", "--json" });
    EXPECT_EQ ((int) parseJson (run)["replaced"], 5); // two WAVs and three presets
}

namespace
{
// A recording whose reads fail from a given sample on, as a decoder reports a damaged stream.
class FailingReader final : public juce::AudioFormatReader
{
public:
    FailingReader (juce::int64 length, juce::int64 failFrom) : AudioFormatReader (nullptr, "failing"), failAt (failFrom)
    {
        sampleRate = 44100.0;
        bitsPerSample = 32;
        usesFloatingPointData = true;
        numChannels = 1;
        lengthInSamples = length;
    }

    bool readSamples (int* const* dest, int, int offset, juce::int64 start, int numSamples) override
    {
        if (start + numSamples > failAt)
            return false;
        // A loud hit every 22050 samples.
        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = (start + i) % 22050;
            const float v = t < 2000 ? 0.5f * std::sin ((float) t * 0.1f) : 0.0f;
            std::memcpy (dest[0] + offset + i, &v, sizeof (float));
        }
        return true;
    }

private:
    juce::int64 failAt;
};
} // namespace

TEST (Slicer, AFailedReadStopsAtItsPositionWithNothingFedFromIt)
{
    // With a second reader, the engine decodes chunks too, some of them after the failed one.
    for (const bool twoReaders : { false, true })
    {
        SCOPED_TRACE (twoReaders ? "two readers" : "one reader");
        FailingReader reader (5 * 22050, 2 * 22050 + 100), second (5 * 22050, 2 * 22050 + 100);
        Processor processor;
        ventora::prepareProcessorFor (processor, reader, 12, 5, 70, 512);
        const auto result = ventora::feedRecording (processor, reader, 512, {}, twoReaders ? &second : nullptr);
        EXPECT_TRUE (result.readFailed);
        EXPECT_EQ (result.failedAtSample, 44032); // the block that holds sample 44200
        EXPECT_EQ (processor.getNumCaptures(), 2); // the hits before it, nothing after
        EXPECT_EQ (ventora::describeReadFailure ("/x/take.flac", result.failedAtSample, reader.sampleRate),
                   "cannot read /x/take.flac at sample 44032 (0.998 s)");
    }
}

// Whichever thread decodes a chunk, the engine sees the same recording: the captures of a long
// 24-bit take come out the same with the engine helping to decode as without.
TEST (Slicer, DecodingOnTwoThreadsCapturesTheSame)
{
    TempFolder temp;
    std::vector<float> gains;
    for (int i = 0; i < 40; ++i)
        gains.push_back (0.1f + 0.02f * (float) ((i * 7) % 40));
    const auto file = writeWav (temp.root.getChildFile ("take.wav"), hitsRecording (gains, 2, 44100.0), 44100.0, 24);

    auto captures = [&file] (bool twoReaders)
    {
        auto opened = ventora::openRecordingFile (file);
        EXPECT_NE (opened.secondReader, nullptr);
        Processor processor;
        ventora::prepareProcessorFor (processor, *opened.reader, 12, 5, 70, 512);
        ventora::feedRecording (processor, *opened.reader, 512, {}, twoReaders ? opened.secondReader.get() : nullptr);
        std::vector<std::vector<float>> audio;
        for (int i = 0; i < processor.getNumCaptures(); ++i)
        {
            Processor::CapturedSample sample;
            processor.copyCapture (i, sample);
            for (int ch = 0; ch < sample.audio.getNumChannels(); ++ch)
                audio.emplace_back (sample.audio.getReadPointer (ch), sample.audio.getReadPointer (ch) + sample.audio.getNumSamples());
        }
        return audio;
    };
    const auto alone = captures (false);
    EXPECT_EQ (alone.size(), 2 * gains.size());
    EXPECT_TRUE (captures (true) == alone);
}

TEST (Slicer, InstrumentChoiceAndRootKey)
{
    TempFolder temp;
    const auto input = writeWav (temp.root.getChildFile ("bass.wav"), hitsRecording ({ 0.3f, 0.6f }, 1, 44100.0), 44100.0);
    struct Case { const char* instrument; const char* rootKey; bool sfz, dspreset, sf2 = false; };
    const Case cases[] = {
        { "sfz,dspreset", "60", true, true },
        { "none", "60", false, false },
        { "dspreset", "36", false, true },
        { "sfz", "0", true, false },
        { "sf2,sfz", "48", true, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.instrument);
        const auto out = temp.root.getChildFile ("out");
        const auto run = slice ({ input.getFullPathName(), "--out", out.getFullPathName(), "--instrument", c.instrument,
                                  "--root-key", c.rootKey, "--columns", "2", "--rows", "1", "--json" });
        EXPECT_EQ (run.exitCode, 0) << run.output;
        EXPECT_EQ (out.getChildFile ("bass.sfz").existsAsFile(), c.sfz);
        EXPECT_EQ (out.getChildFile ("bass.dspreset").existsAsFile(), c.dspreset);
        EXPECT_EQ (out.getChildFile ("bass.sf2").existsAsFile(), c.sf2);
        EXPECT_EQ (out.getNumberOfChildFiles (juce::File::findFiles), 2 + (c.sfz ? 1 : 0) + (c.dspreset ? 1 : 0) + (c.sf2 ? 1 : 0));
        EXPECT_EQ (parseJson (run)["presets"].size(), (c.sfz ? 1 : 0) + (c.dspreset ? 1 : 0) + (c.sf2 ? 1 : 0));
        if (c.sfz)
        {
            EXPECT_TRUE (out.getChildFile ("bass.sfz").loadFileAsString().contains ("pitch_keycenter=" + juce::String (c.rootKey) + "\n"));
        }
        if (c.dspreset)
        {
            const auto xml = juce::XmlDocument::parse (out.getChildFile ("bass.dspreset"));
            ASSERT_NE (xml, nullptr);
            int samples = 0;
            for (auto* group : xml->getChildByName ("groups")->getChildIterator())
                for (auto* sample : group->getChildIterator())
                {
                    EXPECT_EQ (sample->getStringAttribute ("rootNote"), c.rootKey);
                    ++samples;
                }
            EXPECT_EQ (samples, 2);
        }
        out.deleteRecursively();
    }
}

namespace
{
// Full-scale noise with the extremes of the range at the start, so every bit pattern matters.
juce::AudioBuffer<float> extremeNoise (int channels, int length)
{
    juce::AudioBuffer<float> audio (channels, length);
    juce::Random random (42);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            audio.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
    const float extremes[] { 1.0f, -1.0f, 0.0f, 1.0e-7f, -1.0e-7f, 0.99999f, -0.99999f };
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < (int) std::size (extremes); ++i)
            audio.setSample (ch, i, extremes[i] * (ch == 0 ? 1.0f : -1.0f));
    return audio;
}

// Reads [start, start + n) as a stereo buffer, the way the slicer asks for it.
juce::AudioBuffer<float> readRange (juce::AudioFormatReader& reader, juce::int64 start, int n)
{
    juce::AudioBuffer<float> out ((int) reader.numChannels, n);
    out.clear();
    EXPECT_TRUE (reader.read (&out, 0, n, start, true, reader.numChannels > 1));
    return out;
}
} // namespace

// The slicer reads 16- and 24-bit WAV files on a faster path of its own; it must give the very
// samples the framework's reader gives, everywhere in the file and past its end.
TEST (Slicer, FastWavReadingGivesTheFrameworksSamples)
{
    TempFolder temp;
    juce::WavAudioFormat wav;
    juce::StringPairArray broadcast; // puts a bext chunk before the audio
    broadcast.set (juce::WavAudioFormat::bwavDescription, "take");
    struct Case { int bits, channels; juce::StringPairArray metadata; };
    const Case cases[] { { 16, 1, {} }, { 16, 2, {} }, { 24, 1, {} }, { 24, 2, {} }, { 24, 2, broadcast } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.bits) + " bit, " + juce::String (c.channels) + " channels");
        const int length = 100003;
        const auto file = writeAudioFile (wav, temp.root.getChildFile ("in.wav"), extremeNoise (c.channels, length), 44100.0, c.bits, c.metadata);

        auto opened = ventora::openRecordingFile (file);
        ASSERT_NE (opened.reader, nullptr) << opened.error;
        EXPECT_TRUE (opened.reader->usesFloatingPointData); // the fast path was taken
        std::unique_ptr<juce::AudioFormatReader> reference (wav.createReaderFor (file.createInputStream().release(), true));

        const std::pair<juce::int64, int> ranges[] { { 0, 4096 }, { 4096, 32768 }, { 37, 1 }, { 50000, 49999 }, { length - 10, 4096 }, { length + 5, 64 } };
        for (const auto& [start, n] : ranges)
        {
            const auto fast = readRange (*opened.reader, start, n);
            const auto framework = readRange (*reference, start, n);
            for (int ch = 0; ch < c.channels; ++ch)
                EXPECT_EQ (std::memcmp (fast.getReadPointer (ch), framework.getReadPointer (ch), sizeof (float) * (size_t) n), 0)
                    << "channel " << ch << " of [" << start << ", " << start + n << ")";
        }
    }
}

TEST (Slicer, OtherFormatsKeepTheFrameworksReader)
{
    TempFolder temp;
    juce::AiffAudioFormat aiff;
    const auto audio = extremeNoise (2, 1000);
    const std::pair<juce::File, bool> files[] {
        { writeWav (temp.root.getChildFile ("float.wav"), audio, 44100.0, 32), true },   // float samples already
        { writeWav (temp.root.getChildFile ("eight.wav"), audio, 44100.0, 8), false },
        { writeAudioFile (aiff, temp.root.getChildFile ("take.aiff"), audio, 44100.0, 24), false },
    };
    for (const auto& [file, isFloat] : files)
    {
        auto opened = ventora::openRecordingFile (file);
        ASSERT_NE (opened.reader, nullptr) << opened.error;
        EXPECT_EQ (opened.reader->usesFloatingPointData, isFloat) << file.getFileName();
    }
}

namespace
{
// Recordings as damaged or unusual as users meet them, byte by byte.
juce::MemoryBlock chunkBytes (const char* type, const juce::MemoryBlock& body, juce::uint32 declaredSize, bool bigEndian = false)
{
    juce::MemoryOutputStream out;
    out.write (type, 4);
    bigEndian ? out.writeIntBigEndian ((int) declaredSize) : out.writeInt ((int) declaredSize);
    out << body;
    if (body.getSize() % 2 != 0)
        out.writeByte (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock chunkBytes (const char* type, const juce::MemoryBlock& body, bool bigEndian = false)
{
    return chunkBytes (type, body, (juce::uint32) body.getSize(), bigEndian);
}

// A fmt chunk; an extensible one when `subFormat` is given (1 PCM, 3 float).
juce::MemoryBlock fmtChunk (int formatTag, int channels, int bits, int subFormat = 0)
{
    juce::MemoryOutputStream body;
    const int frameBytes = channels * std::max (1, bits / 8);
    body.writeShort ((short) (subFormat != 0 ? 0xfffe : formatTag));
    body.writeShort ((short) channels);
    body.writeInt (44100);
    body.writeInt (44100 * frameBytes);
    body.writeShort ((short) frameBytes);
    body.writeShort ((short) bits);
    if (subFormat != 0)
    {
        body.writeShort (22);
        body.writeShort ((short) bits);
        body.writeInt (channels == 1 ? 4 : 3);
        const unsigned char guidTail[] { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        body.writeShort ((short) subFormat);
        body.write (guidTail, sizeof (guidTail));
    }
    return chunkBytes ("fmt ", body.getMemoryBlock());
}

// 16-bit samples of the hits, little- or big-endian.
juce::MemoryBlock pcm16 (const juce::AudioBuffer<float>& audio, bool bigEndian = false)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            const auto v = (short) juce::roundToInt (audio.getSample (ch, i) * 32767.0f);
            bigEndian ? out.writeShortBigEndian (v) : out.writeShort (v);
        }
    return out.getMemoryBlock();
}

juce::MemoryBlock joined (std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryOutputStream out;
    for (const auto& p : parts)
        out << p;
    return out.getMemoryBlock();
}

juce::MemoryBlock riffWav (std::initializer_list<juce::MemoryBlock> chunks)
{
    const auto body = joined (chunks);
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    out.writeInt ((int) body.getSize() + 4);
    out.write ("WAVE", 4);
    out << body;
    return out.getMemoryBlock();
}

// RF64: the sizes live in the ds64 chunk, the 32-bit fields say 0xffffffff.
juce::MemoryBlock rf64Wav (const juce::MemoryBlock& fmt, const juce::MemoryBlock& samples, const juce::MemoryBlock& extra = {})
{
    juce::MemoryOutputStream ds64;
    const auto riffSize = (juce::int64) (4 + 36 + fmt.getSize() + extra.getSize() + 8 + samples.getSize());
    ds64.writeInt64 (riffSize);
    ds64.writeInt64 ((juce::int64) samples.getSize());
    ds64.writeInt64 ((juce::int64) samples.getSize() / 2);
    ds64.writeInt (0);
    juce::MemoryOutputStream out;
    out.write ("RF64", 4);
    out.writeInt (-1);
    out.write ("WAVE", 4);
    out << chunkBytes ("ds64", ds64.getMemoryBlock()) << fmt << extra << chunkBytes ("data", samples, 0xffffffffu);
    return out.getMemoryBlock();
}

juce::MemoryBlock aiff (int channels, int bits, const juce::MemoryBlock& samples, const juce::MemoryBlock& extra = {})
{
    juce::MemoryOutputStream comm;
    comm.writeShortBigEndian ((short) channels);
    comm.writeIntBigEndian ((int) (samples.getSize() / (size_t) (channels * std::max (1, bits / 8))));
    comm.writeShortBigEndian ((short) bits);
    const unsigned char rate44100[10] { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
    comm.write (rate44100, sizeof (rate44100));
    juce::MemoryOutputStream ssnd;
    ssnd.writeInt (0);
    ssnd.writeInt (0);
    ssnd << samples;
    const auto body = joined ({ chunkBytes ("COMM", comm.getMemoryBlock(), true), extra, chunkBytes ("SSND", ssnd.getMemoryBlock(), true) });
    juce::MemoryOutputStream out;
    out.write ("FORM", 4);
    out.writeIntBigEndian ((int) body.getSize() + 4);
    out.write ("AIFF", 4);
    out << body;
    return out.getMemoryBlock();
}

juce::MemoryBlock firstHalf (const juce::MemoryBlock& bytes)
{
    return juce::MemoryBlock (bytes.getData(), bytes.getSize() / 2);
}

// What a folder holds, name by name.
std::map<juce::String, juce::MemoryBlock> contentsOf (const juce::File& folder)
{
    std::map<juce::String, juce::MemoryBlock> contents;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
    {
        juce::MemoryBlock bytes;
        entry.getFile().loadFileAsData (bytes);
        contents[entry.getFile().getFileName()] = bytes;
    }
    return contents;
}

juce::String shellQuoted (const juce::String& text)
{
    return "'" + text.replace ("'", "'\\''") + "'";
}

#if defined (__SANITIZE_ADDRESS__)
 #define VENTORA_TESTS_UNDER_ASAN 1
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define VENTORA_TESTS_UNDER_ASAN 1
 #endif
#endif

// The tool as a user runs it from a shell, in `folder`, with standard input a pipe from `stdinFile`
// and the address space of a small container (not under AddressSanitizer, whose shadow memory
// reserves terabytes of it).
Run sliceInShell (const juce::File& folder, const juce::String& arguments, const juce::String& stdinFile)
{
   #if VENTORA_TESTS_UNDER_ASAN
    const juce::String limit;
   #else
    const juce::String limit = "ulimit -v 3000000 && ";
   #endif
    juce::ChildProcess process;
    Run run;
    const auto script = "cd " + shellQuoted (folder.getFullPathName()) + " && " + limit + "cat " + shellQuoted (stdinFile)
                        + " | timeout 60 " + shellQuoted (VENTORA_SLICE_PATH) + " " + arguments;
    if (! process.start (juce::StringArray { "sh", "-c", script }, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (90000);
    run.exitCode = (int) process.getExitCode();
    return run;
}
} // namespace

// Damaged and unusual recordings, hostile names and empty values: each gives its exit status and
// message, writes exactly the files listed, and leaves the files already in --out as they were.
TEST (Slicer, HostileRecordingsAndNames)
{
    TempFolder temp;
    const auto work = temp.root.getChildFile ("work");
    work.createDirectory();
    const auto hits = hitsRecording ({ 0.3f, 0.5f, 0.7f, 0.9f }, 1, 44100.0);
    const auto samples = pcm16 (hits);
    const auto fmt16 = fmtChunk (1, 1, 16);
    auto write = [&] (const char* name, const juce::MemoryBlock& bytes)
    {
        const auto file = temp.root.getChildFile (name);
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return shellQuoted (file.getFullPathName());
    };
    const juce::MemoryBlock some ("metadata", 8);
    juce::MemoryOutputStream adtl;
    adtl.write ("adtl", 4);
    adtl << chunkBytes ("labl", juce::MemoryBlock ("\1\0\0\0cue", 7), 0x7ffffff0u);

    const auto good = write ("good.wav", riffWav ({ fmt16, chunkBytes ("data", samples) }));
    const auto bext = write ("bext.wav", riffWav ({ fmt16, chunkBytes ("bext", some, 0xfffffff0u), chunkBytes ("data", samples) }));
    const auto smpl = write ("smpl.wav", riffWav ({ chunkBytes ("smpl", some, 0xfffffff0u), fmt16, chunkBytes ("data", samples) }));
    const auto list = write ("list.wav", riffWav ({ fmt16, chunkBytes ("LIST", adtl.getMemoryBlock()), chunkBytes ("data", samples) }));
    const auto inst = write ("inst.aiff", aiff (1, 16, pcm16 (hits, true), chunkBytes ("INST", some, 0xfffffff0u, true)));
    const auto rf64 = write ("rf.wav", rf64Wav (fmt16, samples));
    const auto rf64Bext = write ("rfbext.wav", rf64Wav (fmt16, samples, chunkBytes ("bext", some, 0xfffffff0u)));
    const auto cutWav = write ("cut.wav", firstHalf (riffWav ({ fmt16, chunkBytes ("data", samples) })));
    const auto cutAiff = write ("cut.aiff", firstHalf (aiff (1, 16, pcm16 (hits, true))));
    const auto pcm12 = write ("pcm12.wav", riffWav ({ fmtChunk (1, 1, 12), chunkBytes ("data", samples) }));
    const auto pcm20 = write ("pcm20.wav", riffWav ({ fmtChunk (1, 2, 20), chunkBytes ("data", samples) }));
    const auto aiff12 = write ("pcm12.aiff", aiff (1, 12, pcm16 (hits, true)));
    const auto float16 = write ("float16.wav", riffWav ({ fmtChunk (3, 1, 16), chunkBytes ("data", samples) }));
    const auto extFloat24 = write ("float24.wav", riffWav ({ fmtChunk (0, 1, 24, 3), chunkBytes ("data", samples) }));
    juce::FlacAudioFormat flac;
    const auto flacFile = writeAudioFile (flac, temp.root.getChildFile ("whole.flac"), hits, 44100.0, 16);
    juce::MemoryBlock flacBytes;
    flacFile.loadFileAsData (flacBytes);
    const auto cutFlac = write ("cut.flac", firstHalf (flacBytes));
    const auto fifo = temp.root.getChildFile ("fifo");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto cells = [] (const juce::String& base, std::initializer_list<const char*> cellNames, std::initializer_list<const char*> presets = { ".sfz", ".dspreset", ".sf2" })
    {
        juce::StringArray names;
        for (auto* c : cellNames)
            names.add (base + c);
        for (auto* p : presets)
            names.add (base + p);
        return names;
    };
    const char* const allFour[] { "_v01_rr01.wav", "_v01_rr02.wav", "_v02_rr01.wav", "_v02_rr02.wav" };
    const auto four = [&] (const juce::String& base, std::initializer_list<const char*> presets = { ".sfz", ".dspreset", ".sf2" })
    {
        return cells (base, { allFour[0], allFour[1], allFour[2], allFour[3] }, presets);
    };
    const auto longBase = juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 121); // 242 bytes
    const auto fffe = juce::String ("nc") + juce::String::charToString (0xfffe);

    struct Case
    {
        juce::String input, options;
        int exitCode;
        juce::String says;
        juce::StringArray written;
        juce::String stdinFile = "/dev/null";
    };
    const Case cases[] {
        { good, "", 0, "Saved 4 / 4 WAV files", four ("good") },
        // Chunks that declare more than the file holds.
        { bext, "", 2, "has a 'bext' chunk at byte 36 that declares 4294967280 bytes, past the end of the file", {} },
        { smpl, "", 2, "has a 'smpl' chunk at byte 12", {} },
        { list, "", 2, "has a 'labl' entry at byte 48 that runs past the end of its LIST chunk", {} },
        { inst, "", 2, "has a 'INST' chunk", {} },
        { rf64, "", 0, "Saved 4 / 4 WAV files", four ("rf") },
        { rf64Bext, "", 2, "has a 'bext' chunk", {} },
        // An audio chunk cut short is read as far as the file goes: the first three hits.
        { cutWav, "", 0, "cut.wav is cut short: it declares 125685 samples and holds 62831; reading those", cells ("cut", { allFour[0], allFour[1], allFour[2] }) },
        { cutAiff, "", 0, "cut.aiff is cut short", cells ("cut", { allFour[0], allFour[1], allFour[2] }) },
        // Sample layouts the readers cannot read exactly.
        { pcm12, "", 2, "pcm12.wav holds 12-bit PCM samples, which cannot be read exactly", {} },
        { pcm20, "", 2, "holds 20-bit PCM samples", {} },
        { aiff12, "", 2, "pcm12.aiff holds 12-bit PCM samples", {} },
        { float16, "", 2, "holds 16-bit floating-point samples", {} },
        { extFloat24, "", 2, "holds 24-bit floating-point samples", {} },
        // The FLAC decoder skips what it cannot decode: a cut file reads as silence from the cut.
        { cutFlac, "", 0, "Saved 2 / 2 WAV files", cells ("cut", { allFour[0], allFour[1] }) },
        // What is not a regular file.
        { "/dev/stdin", "", 2, "/dev/stdin is not a regular file", {}, good.unquoted() },
        { shellQuoted (fifo.getFullPathName()), "", 2, "fifo is not a regular file", {} },
        { "/dev/zero", "", 2, "/dev/zero is not a regular file", {} },
        // Empty values.
        { good, "--instrument ''", 2, "--instrument needs a value, got an empty one", {} },
        { good, "--base ''", 2, "--base needs a value, got an empty one", {} },
        { "''", "", 2, "INPUT is empty", {} },
        // Names.
        { good, "--base " + shellQuoted (longBase + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "a"), 2, "--base is too long: 251 bytes, at most 242", {} },
        { good, "--base " + shellQuoted (longBase), 0, "Saved 4 / 4 WAV files", four (longBase) },
        { good, "--base \"$(printf 'bell\\007')\"", 1, "bell\\x07.sfz and bell\\x07.dspreset not written", four ("bell\a", { ".sf2" }) },
        { good, "--base \"$(printf '\\033[31mred')\"", 1, "\\x1b[31mred.sfz and \\x1b[31mred.dspreset not written", four ("\x1b[31mred", { ".sf2" }) },
        { good, "--base \"$(printf 'x\\377y')\"", 2, "is not valid UTF-8", {} },
        { good, "--base " + shellQuoted (fffe), 1, fffe + ".dspreset: " + fffe + "_v01_rr01.wav has a character XML cannot hold (U+FFFE)", four (fffe, { ".sfz", ".sf2" }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.input + " " + c.options).toStdString());
        const auto out = work.getChildFile ("out");
        out.createDirectory();
        out.getChildFile ("notes.txt").replaceWithText ("keep me");
        out.getChildFile ("old_v01_rr01.wav").replaceWithText ("an older take");
        const auto before = contentsOf (out);

        const auto run = sliceInShell (work, c.input + " --out out --columns 2 --rows 2 " + c.options, c.stdinFile);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (c.says)) << run.output;

        auto after = contentsOf (out);
        for (const auto& [name, bytes] : before)
        {
            EXPECT_TRUE (after[name] == bytes) << name;
            after.erase (name);
        }
        juce::StringArray written;
        for (const auto& [name, bytes] : after)
            written.add (name);
        written.sort (false);
        auto expected = c.written;
        expected.sort (false);
        EXPECT_EQ (written.joinIntoString ("\n"), expected.joinIntoString ("\n"));
        for (const auto& name : written)
        {
            if (name.endsWith (".dspreset"))
            {
                EXPECT_EQ (strictXmlError (ventora::exportTarget (out, name)), "") << name;
            }
        }

        EXPECT_EQ (work.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1); // out, nothing beside it
        out.deleteRecursively();
    }

    // An empty --out is no folder at all: nothing lands in the current one.
    const auto run = sliceInShell (work, good + " --out ''", "/dev/null");
    EXPECT_EQ (run.exitCode, 2);
    EXPECT_TRUE (run.output.contains ("--out needs a value, got an empty one")) << run.output;
    EXPECT_EQ (work.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

namespace
{
// A take of random notes on one General MIDI instrument, rendered by Debian's fluidsynth program
// (reverb and chorus off) into `wav`. Returns how many notes each key got, or nothing without
// fluidsynth and sox.
std::map<int, int> renderRandomNotes (const juce::File& wav, int program, int lowKey, int highKey, int count, unsigned seed)
{
    const juce::File soundFont ("/usr/share/sounds/sf2/FluidR3_GM.sf2");
    if (! soundFont.existsAsFile() || ! juce::File ("/usr/bin/fluidsynth").existsAsFile() || ! juce::File ("/usr/bin/sox").existsAsFile())
        return {};
    std::mt19937 random (seed);
    const auto between = [&random] (double a, double b) { return std::uniform_real_distribution<double> (a, b) (random); };
    constexpr double ticksPerSecond = 960.0; // 120 bpm at 480 ticks per quarter

    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::programChange (1, program), 0.0);
    std::map<int, int> played;
    double at = 0.5;
    for (int n = 0; n < count; ++n)
    {
        const int key = std::uniform_int_distribution<int> (lowKey, highKey) (random);
        const auto velocity = (juce::uint8) std::uniform_int_distribution<int> (40, 120) (random);
        const double length = between (0.2, 1.5);
        track.addEvent (juce::MidiMessage::noteOn (1, key, velocity), at * ticksPerSecond);
        track.addEvent (juce::MidiMessage::noteOff (1, key), (at + length) * ticksPerSecond);
        ++played[key];
        at += length + 4.0; // rung out before the next
    }
    track.updateMatchedPairs();
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (480);
    midi.addTrack (track);
    const auto midiFile = wav.getSiblingFile (wav.getFileNameWithoutExtension() + ".mid");
    {
        juce::FileOutputStream out (midiFile);
        out.setPosition (0);
        out.truncate();
        midi.writeTo (out);
    }
    // Rendered, then brought to a -1 dBFS peak as a player sets the input's gain.
    const auto rendered = wav.getSiblingFile (wav.getFileNameWithoutExtension() + "-rendered.wav");
    const auto runToEnd = [] (const juce::StringArray& command)
    {
        juce::ChildProcess process;
        return process.start (command) && process.waitForProcessToFinish (120000) && process.getExitCode() == 0;
    };
    if (! runToEnd ({ "fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "48000", "-F", rendered.getFullPathName(),
                      soundFont.getFullPathName(), midiFile.getFullPathName() })
        || ! runToEnd ({ "sox", rendered.getFullPathName(), wav.getFullPathName(), "gain", "-n", "-1" }))
        return {};
    return played;
}
} // namespace

// Real instruments' notes, each on its own key whatever its velocity and length: the tool's
// table names every key with the captures it got.
TEST (Slicer, SortByPitchPutsRealInstrumentsNotesOnTheirKeys)
{
    struct Instrument { const char* name; int program, lowKey, highKey; };
    const Instrument instruments[] = { { "piano", 0, 36, 96 }, { "marimba", 12, 48, 96 }, { "guitar", 25, 40, 84 },
                                       { "bass", 33, 28, 60 }, { "vibraphone", 11, 53, 89 } };
    TempFolder folder;
    int total = 0, onKey = 0;
    for (const auto& instrument : instruments)
    {
        const auto wav = folder.root.getChildFile (juce::String (instrument.name) + ".wav");
        const auto played = renderRandomNotes (wav, instrument.program, instrument.lowKey, instrument.highKey, 12,
                                               (unsigned) instrument.program + 7);
        if (played.empty())
            GTEST_SKIP() << "fluidsynth or its General MIDI sound font is missing (scripts/setup installs them)";

        const auto out = folder.root.getChildFile (instrument.name);
        const auto run = slice ({ wav.getFullPathName(), "--out", out.getFullPathName(), "--sort", "pitch", "--json",
                                  "--instrument", "sfz" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        std::map<int, int> found;
        const auto keys = parseJson (run).getProperty ("keys", {});
        ASSERT_TRUE (keys.isArray()) << run.output;
        for (const auto& key : *keys.getArray())
            if (! key.getProperty ("key", {}).isVoid())
                found[(int) key.getProperty ("key", {})] = (int) key.getProperty ("captures", {});
        int instrumentOnKey = 0;
        for (const auto& [key, count] : played)
            instrumentOnKey += std::min (count, found[key]);
        std::cout << instrument.name << ": " << instrumentOnKey << " of 12 notes on their key\n";
        total += 12;
        onKey += instrumentOnKey;
        EXPECT_GE (instrumentOnKey, 11) << instrument.name << "\n" << run.output;
    }
    EXPECT_GE (onKey * 100, total * 98);
}
