// Runs the ventora-slice binary the way a user would, on recordings written here.
#include "TestSupport.h"

#include <cmath>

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

juce::File writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 32)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate,
                                                                          (unsigned int) audio.getNumChannels(), bits, {}, 0));
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return file;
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
    for (auto flag : { "--out", "--base", "--columns", "--rows", "--retrigger-ms", "--block-size", "--json" })
        EXPECT_TRUE (run.output.contains (flag)) << flag;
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
