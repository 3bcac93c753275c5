// One full paint of the editor at 700 x 304 with every cell captured and the meter lit.
// The refresh timer repaints every 33 ms, so a paint should stay within a small share of that.
#include "EditorSupport.h"

#include <benchmark/benchmark.h>

namespace
{
struct FullEditor
{
    FullEditor() : processor (makeEditorProcessor (true))
    {
        std::vector<float> clicks;
        for (int i = 0; i < 60; ++i)
            clicks.push_back (0.05f + 0.015f * (float) i);
        captureClicks (*processor, clicks);
        editor = std::make_unique<Editor> (*processor);
        EditorTestAccess::stopTimer (*editor);
        playBlock (*processor, 0.7f);
        EditorTestAccess::tick (*editor);
        EditorTestAccess::flash (*editor, 4, 2) = 0.6f;
    }

    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

void editorPaint (benchmark::State& state)
{
    FullEditor f;
    juce::Image image (juce::Image::ARGB, 700, 304, true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        f.editor->paint (g);
        benchmark::ClobberMemory();
    }
}

// The whole frame: the editor and its buttons.
void editorFrame (benchmark::State& state)
{
    FullEditor f;
    juce::Image image (juce::Image::ARGB, 700, 304, true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        f.editor->paintEntireComponent (g, true);
        benchmark::ClobberMemory();
    }
}
} // namespace

BENCHMARK (editorPaint)->Unit (benchmark::kMicrosecond)->Repetitions (9)->ReportAggregatesOnly (true);
BENCHMARK (editorFrame)->Unit (benchmark::kMicrosecond)->Repetitions (9)->ReportAggregatesOnly (true);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
