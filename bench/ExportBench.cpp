// Exporting a full grid of 60 five-second stereo cells as 24-bit WAV, against writing
// the same bytes with plain buffered writes.
//
// Options (before the benchmark library's own):
//   --work-dir=DIR       where the files go (default: a folder in the temp directory)
//   --float-wav-dir=DIR  also write the 60 cells there as 32-bit float WAV, for an
//                        outside converter to work on the same audio

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
using Processor = OstrelautosamplerAudioProcessor;

juce::File workDir;
juce::File floatWavDir;

// The processor with a full 12 x 5 grid of 5 s stereo captures, built once.
Processor& fullGrid()
{
    static auto processor = []
    {
        auto p = std::make_unique<Processor>();
        bench::prepare (*p, 512);
        bench::storeFiveSecondCaptures (*p, Processor::maxCaptures);
        return p;
    }();
    return *processor;
}

void BM_Export_SixtyFiveSecondCells (benchmark::State& state)
{
    auto& processor = fullGrid();
    if (processor.getNumCaptures() != Processor::maxCaptures)
    {
        state.SkipWithError ("set-up did not store 60 captures");
        return;
    }
    const auto folder = workDir.getChildFile ("export");
    juce::String message;
    for (auto _ : state)
        if (! processor.exportSamplesToFolder (folder, "bench", message))
            state.SkipWithError (message.toRawUTF8());

    juce::int64 bytes = 0;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "bench_*.wav"))
        bytes += f.getSize();
    state.SetBytesProcessed (state.iterations() * bytes);
    state.counters["files"] = (double) folder.findChildFiles (juce::File::findFiles, false, "bench_*.wav").size();
}
BENCHMARK (BM_Export_SixtyFiveSecondCells)->UseRealTime()->MinTime (1.0)->Unit (benchmark::kMillisecond);

// The floor: the exported files' exact bytes, already encoded, written to as many files
// through the same 32 KB buffered stream in 4096-frame chunks, each file replaced as the
// export replaces it.
void BM_PlainBufferedWrites_SameBytes (benchmark::State& state)
{
    auto& processor = fullGrid();
    const auto exported = workDir.getChildFile ("export");
    juce::String message;
    processor.exportSamplesToFolder (exported, "bench", message);

    std::vector<juce::MemoryBlock> contents;
    for (const auto& f : exported.findChildFiles (juce::File::findFiles, false, "bench_*.wav"))
    {
        contents.emplace_back();
        f.loadFileAsData (contents.back());
    }
    if (contents.size() != (size_t) Processor::maxCaptures)
    {
        state.SkipWithError ("the export did not leave 60 files to copy");
        return;
    }

    const auto folder = workDir.getChildFile ("plain");
    folder.createDirectory();
    constexpr size_t chunk = 4096 * bench::numChannels * 3;
    juce::int64 bytes = 0;
    for (auto _ : state)
    {
        bytes = 0;
        for (size_t i = 0; i < contents.size(); ++i)
        {
            const auto target = folder.getChildFile ("plain_" + juce::String ((int) i) + ".wav");
            target.deleteFile();
            juce::FileOutputStream out (target, 32768);
            const auto* data = static_cast<const char*> (contents[i].getData());
            for (size_t done = 0; done < contents[i].getSize(); done += chunk)
                out.write (data + done, std::min (chunk, contents[i].getSize() - done));
            bytes += (juce::int64) contents[i].getSize();
        }
    }
    state.SetBytesProcessed (state.iterations() * bytes);
}
BENCHMARK (BM_PlainBufferedWrites_SameBytes)->UseRealTime()->MinTime (1.0)->Unit (benchmark::kMillisecond);

// A stream into memory allocated up front, so encoding can be timed without allocation
// or the file system.
class PreallocatedStream : public juce::OutputStream
{
public:
    explicit PreallocatedStream (std::vector<char>& target) : data (target) {}
    void flush() override {}
    juce::int64 getPosition() override { return (juce::int64) position; }
    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition < 0 || newPosition > (juce::int64) data.size())
            return false;
        position = (size_t) newPosition;
        return true;
    }
    bool write (const void* source, size_t numBytes) override
    {
        if (position + numBytes > data.size())
            return false;
        std::memcpy (data.data() + position, source, numBytes);
        position += numBytes;
        return true;
    }

private:
    std::vector<char>& data;
    size_t position = 0;
};

// Encoding the 60 cells to 24-bit WAV with the framework's writer, as the export does.
void BM_ExportPart_Encode24Bit (benchmark::State& state)
{
    auto& processor = fullGrid();
    std::vector<Processor::CapturedSample> cells ((size_t) processor.getNumCaptures());
    for (int i = 0; i < (int) cells.size(); ++i)
        processor.copyCapture (i, cells[(size_t) i]);
    std::vector<char> target (8 * 1024 * 1024, 1);
    juce::WavAudioFormat wav;
    for (auto _ : state)
    {
        for (const auto& cell : cells)
        {
            auto* stream = new PreallocatedStream (target);
            std::unique_ptr<juce::AudioFormatWriter> writer (
                wav.createWriterFor (stream, cell.sampleRate, juce::AudioChannelSet::stereo(), 24, {}, 0));
            writer->writeFromAudioSampleBuffer (cell.audio, 0, cell.audio.getNumSamples());
        }
        benchmark::DoNotOptimize (target.data());
    }
}
BENCHMARK (BM_ExportPart_Encode24Bit)->UseRealTime()->MinTime (1.0)->Unit (benchmark::kMillisecond);

bool writeFloatWavs (const juce::File& dir)
{
    auto& processor = fullGrid();
    if (! dir.createDirectory())
        return false;
    juce::WavAudioFormat wav;
    for (int i = 0; i < processor.getNumCaptures(); ++i)
    {
        Processor::CapturedSample cell;
        processor.copyCapture (i, cell);
        const auto file = dir.getChildFile ("cell_" + juce::String (i + 1).paddedLeft ('0', 2) + ".wav");
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), cell.sampleRate, juce::AudioChannelSet::stereo(), 32, {}, 0));
        if (writer == nullptr)
            return false;
        stream.release();
        if (! writer->writeFromAudioSampleBuffer (cell.audio, 0, cell.audio.getNumSamples()))
            return false;
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i)
    {
        if (std::strncmp (argv[i], "--work-dir=", 11) == 0)
            workDir = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[i] + 11));
        else if (std::strncmp (argv[i], "--float-wav-dir=", 16) == 0)
            floatWavDir = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[i] + 16));
        else
            rest.push_back (argv[i]);
    }
    if (workDir == juce::File())
        workDir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ventora-export-bench");
    workDir.createDirectory();

    if (floatWavDir != juce::File() && ! writeFloatWavs (floatWavDir))
    {
        std::fprintf (stderr, "ExportBench: cannot write the float WAV files to %s\n", floatWavDir.getFullPathName().toRawUTF8());
        return 1;
    }

    int restCount = (int) rest.size();
    benchmark::Initialize (&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments (restCount, rest.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
