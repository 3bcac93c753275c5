#include "TestSupport.h"

#include <atomic>
#include <thread>

namespace
{
// Captures isolated clicks, one per amplitude, in the order given; returns the peaks in store order.
std::unique_ptr<Processor> processorWithClicks (const std::vector<float>& amplitudes, int columns = 12, int rows = 5)
{
    auto p = makePrepared (44100.0, 1);
    p->setMatrixDimensions (columns, rows);
    p->setListening (true);
    feed (*p, clickTrain (1, amplitudes));
    return p;
}

float peakInCell (const Processor& p, int column, int row)
{
    const auto matrix = p.getMatrixSnapshot();
    Processor::CaptureInfo info;
    EXPECT_TRUE (p.getCaptureInfo (matrix[(size_t) (column + row * 12)], info)) << column << "," << row;
    return info.peak;
}

int occupiedCells (const Processor& p)
{
    int n = 0;
    for (int e : p.getMatrixSnapshot())
        n += e >= 0 ? 1 : 0;
    return n;
}
} // namespace

TEST (Matrix, EmptyStoreLeavesEveryCellEmpty)
{
    Processor p;
    for (auto [v, r] : { std::pair { 12, 5 }, { 1, 1 }, { 3, 2 } })
    {
        p.setMatrixDimensions (v, r);
        for (int e : p.getMatrixSnapshot())
            EXPECT_EQ (e, -1);
        EXPECT_FALSE (p.isGridFull());
    }
}

TEST (Matrix, DealsQuietestFirstColumnByColumn)
{
    const std::vector<float> amplitudes { 0.6f, 0.1f, 0.7f, 0.3f, 0.2f, 0.5f, 0.4f };
    auto p = processorWithClicks (amplitudes);
    ASSERT_EQ (p->getNumCaptures(), 7);

    const float expected[7] = { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f };
    for (int i = 0; i < 7; ++i)
        EXPECT_FLOAT_EQ (peakInCell (*p, i / 5, i % 5), expected[i]) << i;

    const auto matrix = p->getMatrixSnapshot();
    for (int c = 0; c < 12; ++c)
        for (int r = 0; r < 5; ++r)
        {
            if (c * 5 + r >= 7)
            {
                EXPECT_EQ (matrix[(size_t) (c + r * 12)], -1) << c << "," << r;
            }
        }
    EXPECT_FALSE (p->isGridFull());
}

TEST (Matrix, EqualScoresKeepCaptureOrder)
{
    auto p = processorWithClicks ({ 0.4f, 0.2f, 0.4f, 0.2f });
    const auto matrix = p->getMatrixSnapshot();
    // Store indices: 1 and 3 are the quiet pair, 0 and 2 the loud pair; each pair in capture order.
    EXPECT_EQ (matrix[0], 1);
    EXPECT_EQ (matrix[12], 3);
    EXPECT_EQ (matrix[24], 0);
    EXPECT_EQ (matrix[36], 2);
}

TEST (Matrix, OnlyTheWeightedScoreCounts)
{
    // A click of 0.5 has almost no RMS; a 100 ms plateau of 0.45 has a lot.
    auto p = makePrepared (44100.0, 1);
    p->setListening (true);
    Audio audio = makeSilence (1, 3 * clickSpacing);
    fillLevel (audio, clickOffset, 1, 0.5f);
    fillLevel (audio, clickSpacing + clickOffset, 4410, 0.45f);
    feed (*p, audio);

    const auto captures = storedCaptures (*p);
    ASSERT_EQ (captures.size(), 2u);
    EXPECT_GT (captures[0].peak, captures[1].peak);
    EXPECT_LT (0.72f * captures[0].peak + 0.28f * captures[0].rms, 0.72f * captures[1].peak + 0.28f * captures[1].rms);
    EXPECT_EQ (p->getMatrixSnapshot()[0], 0); // the louder peak still sorts first
    EXPECT_EQ (p->getMatrixSnapshot()[12], 1);
}

TEST (Matrix, ResizingReDealsAndKeepsTheStore)
{
    std::vector<float> amplitudes;
    for (int i = 0; i < 60; ++i)
        amplitudes.push_back (0.05f + 0.01f * (float) ((i * 37) % 60)); // a permutation of 60 levels
    auto p = processorWithClicks (amplitudes);
    ASSERT_EQ (p->getNumCaptures(), 60);
    EXPECT_TRUE (p->isGridFull());
    EXPECT_FALSE (p->isListening());

    p->setMatrixDimensions (4, 2);
    EXPECT_EQ (occupiedCells (*p), 8);
    EXPECT_TRUE (p->isGridFull());
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR (peakInCell (*p, i / 2, i % 2), 0.05f + 0.01f * (float) i, 1e-6f);

    p->setMatrixDimensions (12, 5);
    EXPECT_EQ (occupiedCells (*p), 60);
    EXPECT_TRUE (p->isGridFull());
    EXPECT_NEAR (peakInCell (*p, 11, 4), 0.64f, 1e-6f);
}

TEST (Matrix, GridFullFollowsTheSizeButNeverRestartsListening)
{
    auto p = processorWithClicks ({ 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.95f });
    ASSERT_TRUE (p->isListening());

    p->setMatrixDimensions (2, 5);
    EXPECT_TRUE (p->isGridFull());
    EXPECT_FALSE (p->isListening());

    p->setMatrixDimensions (3, 5);
    EXPECT_FALSE (p->isGridFull());
    EXPECT_FALSE (p->isListening());
}

TEST (Matrix, ClampsTheGridSize)
{
    struct Case { int v, r, expectedV, expectedR; };
    const Case cases[] = { { 0, 9, 1, 5 }, { 13, 0, 12, 1 }, { -4, -1, 1, 1 }, { 7, 3, 7, 3 } };
    Processor p;
    for (const auto& c : cases)
    {
        p.setMatrixDimensions (c.v, c.r);
        EXPECT_EQ (p.getVelocityLayers(), c.expectedV);
        EXPECT_EQ (p.getRoundRobins(), c.expectedR);
    }
}

TEST (Matrix, ClearEmptiesEverythingAndRestartsSequences)
{
    auto p = processorWithClicks ({ 0.3f, 0.4f }, 1, 2);
    ASSERT_TRUE (p->isGridFull());
    ASSERT_TRUE (p->startCellPreview (0, 0));

    p->clearAllCaptures();
    EXPECT_EQ (p->getNumCaptures(), 0);
    EXPECT_FALSE (p->isGridFull());
    for (int e : p->getMatrixSnapshot())
        EXPECT_EQ (e, -1);
    EXPECT_FALSE (p->startCellPreview (0, 0));
    const Audio out = feed (*p, makeSilence (1, 512));
    EXPECT_EQ (out, makeSilence (1, 512)); // the preview stopped

    p->setListening (true);
    feed (*p, clickTrain (1, { 0.5f }));
    ASSERT_EQ (p->getNumCaptures(), 1);
    EXPECT_EQ (storedCaptures (*p)[0].sequence, 0);
}

TEST (Matrix, ClearWhileListeningKeepsListening)
{
    auto p = processorWithClicks ({ 0.3f });
    p->clearAllCaptures();
    EXPECT_TRUE (p->isListening());
}

TEST (Matrix, GridWidthAndHeightChangeTogether)
{
    // Four captures; every size set has 5 cells, so the grid is never full. A width from one
    // call with the height of another (1 × 1 or 5 × 5) would show in a saved state, and 1 × 1
    // would fill the grid and stop listening.
    auto p = processorWithClicks ({ 0.2f, 0.3f, 0.4f, 0.5f }, 5, 1);
    ASSERT_EQ (p->getNumCaptures(), 4);
    ASSERT_TRUE (p->isListening());

    std::atomic<int> writersLeft { 2 };
    auto resize = [&] (int phase)
    {
        for (int i = 0; i < 100000; ++i)
            p->setMatrixDimensions ((i + phase) % 2 == 0 ? 5 : 1, (i + phase) % 2 == 0 ? 1 : 5);
        --writersLeft;
    };
    std::thread a (resize, 0), b (resize, 1);
    int mixed = 0;
    juce::MemoryBlock state;
    while (writersLeft.load() > 0)
    {
        const auto size = p->getGridSize();
        mixed += size.velocityLayers * size.roundRobins != 5 ? 1 : 0;
        p->getStateInformation (state);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        ASSERT_NE (xml, nullptr);
        mixed += xml->getIntAttribute ("columns") * xml->getIntAttribute ("rows") != 5 ? 1 : 0;
    }
    a.join();
    b.join();

    EXPECT_EQ (mixed, 0);
    EXPECT_EQ (p->getVelocityLayers() * p->getRoundRobins(), 5);
    EXPECT_FALSE (p->isGridFull());
    EXPECT_TRUE (p->isListening());
}

TEST (Matrix, ClearCanBeUndoneUntilTheNextCaptureOrClear)
{
    auto p = processorWithClicks ({ 0.5f, 0.2f, 0.4f }, 2, 2);
    const auto before = p->getMatrixSnapshot();
    const auto captures = storedCaptures (*p);
    EXPECT_FALSE (p->canUndoClear());

    p->clearAllCaptures();
    ASSERT_TRUE (p->canUndoClear());
    ASSERT_TRUE (p->undoClear());
    EXPECT_EQ (p->getMatrixSnapshot(), before);
    const auto restored = storedCaptures (*p);
    ASSERT_EQ (restored.size(), captures.size());
    for (size_t i = 0; i < captures.size(); ++i)
    {
        EXPECT_EQ (restored[i].sequence, captures[i].sequence);
        EXPECT_EQ (restored[i].peak, captures[i].peak);
    }
    EXPECT_FALSE (p->canUndoClear()); // once only

    // The count goes on from the restored captures: one more fills the 2 × 2 grid.
    p->setListening (true);
    feed (*p, clickTrain (1, { 0.3f }));
    EXPECT_EQ (p->getNumCaptures(), 4);
    EXPECT_EQ (storedCaptures (*p)[3].sequence, 3);
    EXPECT_TRUE (p->isGridFull());
    EXPECT_FALSE (p->isListening());

    // A capture after the clear ends the undo.
    p->clearAllCaptures();
    p->setListening (true);
    feed (*p, clickTrain (1, { 0.3f }));
    EXPECT_FALSE (p->canUndoClear());
    EXPECT_FALSE (p->undoClear());
    EXPECT_EQ (p->getNumCaptures(), 1);

    // So does a second clear, even of an empty grid.
    p->clearAllCaptures();
    p->clearAllCaptures();
    EXPECT_FALSE (p->canUndoClear());
}
