#include "EditorHarness.h"
#include "MessagePump.h"
#include "take/RestorePrompt.h"
#include "SyntheticInstrument.h"

namespace
{
using A = EditorTestAccess;

// A standalone session that ended without a save: its processor went away with the captures
// on disk only, as after a crash.
juce::File interruptedSession (const juce::File& root, const std::vector<float>& amplitudes,
                               std::array<int, Processor::matrixSize>& matrix)
{
    auto p = makeEditorProcessor (false);
    p->enableJournal (root, "standalone");
    p->setMatrixDimensions (3, 2);
    captureClicks (*p, amplitudes);
    p->flushJournal();
    matrix = p->getMatrixSnapshot();
    return root.getChildFile (p->getSessionId());
}

// Restore reads the session on a thread: the grid fills once the message loop brings it in.
bool restoreArrives (const Processor& p)
{
    return pumpMessagesUntil ([&p] { return ! p.isRestoring(); });
}

struct Scratch
{
    juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ventora-sessions", "");
    ~Scratch() { root.deleteRecursively(); }
};
} // namespace

TEST (RestorePrompt, RestoreBringsBackTheGridAndGoesOnWithThatJournal)
{
    Scratch scratch;
    std::array<int, Processor::matrixSize> matrix {};
    const auto session = interruptedSession (scratch.root, { 0.3f, 0.8f, 0.5f }, matrix);

    EditorHarness h ({}, true);
    h.processor->enableJournal (scratch.root, "standalone");
    ASSERT_TRUE (ventora::offerSessionRestore (*h.editor, *h.processor));
    auto& notice = A::notice (*h.editor);
    ASSERT_TRUE (notice.isShowing());
    EXPECT_EQ (notice.getTitle(), "Restore 3 captures from the last session?");

    h.click (*notice.findButton ("Restore"));
    EXPECT_FALSE (notice.isShowing());
    // The click returns before the take is in: the window goes on painting while it is read.
    EXPECT_TRUE (h.processor->isRestoring());
    EXPECT_EQ (h.processor->getNumCaptures(), 0);
    ASSERT_TRUE (restoreArrives (*h.processor));
    EXPECT_FALSE (notice.isShowing()); // everything was intact: nothing more to say
    EXPECT_EQ (h.processor->getVelocityLayers(), 3);
    EXPECT_EQ (h.processor->getMatrixSnapshot(), matrix);
    EXPECT_EQ (h.processor->getSessionId(), session.getFileName());
    EXPECT_EQ (h.processor->getUnsavedCaptureCount(), 3);
}

TEST (RestorePrompt, ANoteRunsTakeComesBackWithTheLiveOne)
{
    Scratch scratch;
    juce::File session;
    {
        auto p = makeEditorProcessor (false);
        p->enableJournal (scratch.root, "standalone");
        captureClicks (*p, { 0.5f });
        ventora::RunSettings s;
        s.lowKey = s.highKey = 60;
        s.velocities = { 50, 110 };
        s.noteSeconds = 0.2;
        s.tailSeconds = 0.3;
        ASSERT_EQ (p->startNoteRun (s), "");
        playRunAnswered (*p);
        p->flushJournal();
        session = scratch.root.getChildFile (p->getSessionId());
    }

    EditorHarness h ({}, true);
    h.processor->enableJournal (scratch.root, "standalone");
    ASSERT_TRUE (ventora::offerSessionRestore (*h.editor, *h.processor));
    auto& notice = A::notice (*h.editor);
    EXPECT_EQ (notice.getTitle(), "Restore 3 captures from the last session?");
    h.click (*notice.findButton ("Restore"));
    ASSERT_TRUE (restoreArrives (*h.processor));
    EXPECT_FALSE (notice.isShowing());
    EXPECT_EQ (h.processor->getNumCaptures(), 1);
    EXPECT_EQ (h.processor->getKeyedTake().size(), 2);
    EXPECT_TRUE (h.processor->isInstrumentMode()); // SAVE writes the run's take
    EXPECT_EQ (h.processor->getUnsavedCaptureCount(), 3);
    EXPECT_EQ (h.processor->getSessionId(), session.getFileName());
}

TEST (RestorePrompt, DiscardLeavesNothingToRestore)
{
    Scratch scratch;
    std::array<int, Processor::matrixSize> matrix {};
    const auto session = interruptedSession (scratch.root, { 0.4f }, matrix);

    EditorHarness h ({}, true);
    h.processor->enableJournal (scratch.root, "standalone");
    ASSERT_TRUE (ventora::offerSessionRestore (*h.editor, *h.processor));
    auto& notice = A::notice (*h.editor);
    EXPECT_EQ (notice.getTitle(), "Restore 1 capture from the last session?");
    h.click (*notice.findButton ("Discard"));
    EXPECT_FALSE (session.exists());
    EXPECT_EQ (h.processor->getNumCaptures(), 0);
    EXPECT_FALSE (ventora::offerSessionRestore (*h.editor, *h.processor));
}

TEST (RestorePrompt, DamagedTakesAreNamedAfterTheRestore)
{
    Scratch scratch;
    std::array<int, Processor::matrixSize> matrix {};
    const auto session = interruptedSession (scratch.root, { 0.3f, 0.6f }, matrix);
    session.getChildFile ("take-000001.wav").deleteFile();

    EditorHarness h ({}, true);
    h.processor->enableJournal (scratch.root, "standalone");
    ASSERT_TRUE (ventora::offerSessionRestore (*h.editor, *h.processor));
    auto& notice = A::notice (*h.editor);
    h.click (*notice.findButton ("Restore"));
    ASSERT_TRUE (restoreArrives (*h.processor));
    ASSERT_TRUE (notice.isShowing());
    EXPECT_TRUE (notice.getBody().contains ("take-000001.wav: missing")) << notice.getBody();
    EXPECT_EQ (h.processor->getNumCaptures(), 1);
    // What could be read is journaled afresh, and the damaged session is gone.
    EXPECT_FALSE (session.exists());
    EXPECT_NE (h.processor->getSessionId(), session.getFileName());
    h.click (*notice.findButton ("OK"));
}

TEST (RestorePrompt, AnUnprotectedTakeIsSaidUnderTheGrid)
{
    const auto blocker = juce::File::createTempFile ("ventora-not-a-folder");
    ASSERT_TRUE (blocker.replaceWithText ("x"));
    EditorHarness h ({}, true);
    h.processor->enableJournal (blocker.getChildFile ("sessions"), "standalone");
    captureClicks (*h.processor, { 0.5f });
    h.processor->flushJournal();
    h.tick();
    EXPECT_TRUE (A::deviceNotice (*h.editor).contains ("not protected")) << A::deviceNotice (*h.editor);
    EXPECT_EQ (h.processor->getNumCaptures(), 1);
    blocker.deleteFile();
}
