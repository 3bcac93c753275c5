#include "TestSupport.h"

#include <cstring>

namespace
{
juce::MemoryBlock blobWithText (const juce::String& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    const auto utf8 = text.toUTF8();
    out.writeInt ((int) utf8.sizeInBytes() - 1);
    out.write (utf8.getAddress(), utf8.sizeInBytes() - 1);
    out.writeByte (0);
    out.flush();
    return block;
}

juce::MemoryBlock stateBlob (const juce::String& element)
{
    return blobWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> " + element);
}

struct Settings { int columns, rows, retriggerMs; };

Settings settingsOf (const Processor& p)
{
    return { p.getVelocityLayers(), p.getRoundRobins(), p.getRetriggerMs() };
}

void restore (Processor& p, const juce::MemoryBlock& blob)
{
    p.setStateInformation (blob.getData(), (int) blob.getSize());
}
} // namespace

TEST (State, DefaultBlobHasTheExactFraming)
{
    Processor p;
    juce::MemoryBlock blob;
    blob.append ("stale content", 13);
    p.getStateInformation (blob);

    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> "
                             "<OSTREL_AUTOSAMPLER_STATE columns=\"12\" rows=\"5\" retriggerMs=\"70\"/>";
    std::string expected = "VC2!";
    const auto length = (uint32_t) text.size();
    for (int i = 0; i < 4; ++i)
        expected.push_back ((char) ((length >> (8 * i)) & 0xff));
    expected += text;
    expected.push_back ('\0');

    EXPECT_EQ (std::string ((const char*) blob.getData(), blob.getSize()), expected);
}

TEST (State, RoundTripsTheThreeSettings)
{
    Processor a;
    a.setMatrixDimensions (8, 3);
    a.setRetriggerMs (130);
    juce::MemoryBlock blob;
    a.getStateInformation (blob);

    auto b = makePrepared (48000.0);
    restore (*b, blob);
    EXPECT_EQ (b->getVelocityLayers(), 8);
    EXPECT_EQ (b->getRoundRobins(), 3);
    EXPECT_EQ (b->getRetriggerMs(), 130);
    EXPECT_EQ (b->getRetriggerSamples(), 6240);
}

TEST (State, RestoreRules)
{
    struct Case { const char* element; Settings expected; };
    const Case cases[] = {
        { "<OSTREL_AUTOSAMPLER_STATE columns=\"12\" rows=\"5\" retriggerMs=\"70\"/>", { 12, 5, 70 } },
        { "<ostrel_autosampler_state columns=\"4\" rows=\"2\" retriggerMs=\"90\"/>", { 4, 2, 90 } },
        { "<OSTREL_AUTOSAMPLER_STATE columns=\"0\" rows=\"9\" retriggerMs=\"5\"/>", { 1, 5, 20 } },
        { "<OSTREL_AUTOSAMPLER_STATE retriggerMs=\"120\"/>", { 12, 5, 120 } },
        { "<OSTREL_AUTOSAMPLER_STATE columns=\"abc\" rows=\"\" retriggerMs=\"x1\"/>", { 1, 1, 20 } },
        { "<OSTREL_AUTOSAMPLER_STATE columns=\" 7x\" rows=\"+3\" retriggerMs=\"-40\"/>", { 7, 3, 20 } },
        { "<OSTREL_AUTOSAMPLER_STATE COLUMNS=\"3\" Rows=\"2\" retriggerms=\"300\"/>", { 12, 5, 70 } },
        { "<OSTREL_AUTOSAMPLER_STATE columns=\"999\" rows=\"2\" retriggerMs=\"1000\"><child/></OSTREL_AUTOSAMPLER_STATE>", { 12, 2, 500 } },
    };
    for (const auto& c : cases)
    {
        Processor p;
        p.setMatrixDimensions (2, 2);
        p.setRetriggerMs (400);
        restore (p, stateBlob (c.element));
        const auto s = settingsOf (p);
        EXPECT_EQ (s.columns, c.expected.columns) << c.element;
        EXPECT_EQ (s.rows, c.expected.rows) << c.element;
        EXPECT_EQ (s.retriggerMs, c.expected.retriggerMs) << c.element;
    }
}

TEST (State, KeepsTheRunPanelsSettings)
{
    ventora::RunSettings set;
    set.lowKey = 48;
    set.highKey = 72;
    set.step = 12;
    set.velocities = { 60, 120 };
    set.roundRobins = 2;
    set.noteSeconds = 0.512;
    set.tailSeconds = 1.5;
    set.gapSeconds = 2.0;
    set.loops = false;
    Processor a;
    a.setMatrixDimensions (4, 2);
    a.setRunSettings (set);
    a.setSaveLoudness ({ ventora::LoudnessMode::eachSample, -18.0 });
    juce::MemoryBlock blob;
    a.getStateInformation (blob);
    ASSERT_TRUE (Processor::isSafeToDecode (blob.getData(), (int) blob.getSize()));

    Processor b;
    restore (b, blob);
    EXPECT_TRUE (b.getRunSettings() == set);
    EXPECT_TRUE (b.getSaveLoudness() == (ventora::LoudnessChoice { ventora::LoudnessMode::eachSample, -18.0 }));
    EXPECT_EQ (b.getVelocityLayers(), 4); // the grid's settings beside them as before
    EXPECT_EQ (b.getRoundRobins(), 2);
}

// Run settings are the blob's when it holds ones a run could start with, else the defaults.
TEST (State, RunSettingsAreRestoredOnlyWhenARunCouldUseThem)
{
    const juce::String good = "lowKey=\"36\" highKey=\"60\" step=\"6\" velocities=\"40 100\" roundRobins=\"3\" "
                              "noteSeconds=\"1\" tailSeconds=\"2\" gapSeconds=\"0.25\"";
    struct Case { juce::String attributes; bool restored; };
    const Case cases[] = {
        { good, true },
        { {}, false },                                                                   // no element: an older blob
        { good.replace ("velocities=\"40 100\"", "velocities=\"100 40\""), false },   // falling
        { good.replace ("lowKey=\"36\"", "lowKey=\"C2\""), false },                   // a name, not a number
        { good.replace ("noteSeconds=\"1\"", "noteSeconds=\"29\""), false },          // note and tail over 30 s
        { good.replace ("step=\"6\" ", ""), false },                                   // an attribute missing
        { good.replace ("roundRobins=\"3\"", "roundRobins=\"9\""), false },
        { good + " loops=\"sometimes\"", false },
        { good + " loops=\"auto\"", true },                                           // without it (above), loops are found too
    };
    ventora::RunSettings expected;
    expected.lowKey = 36;
    expected.highKey = 60;
    expected.step = 6;
    expected.velocities = { 40, 100 };
    expected.roundRobins = 3;
    expected.noteSeconds = 1.0;
    expected.tailSeconds = 2.0;
    expected.gapSeconds = 0.25;
    for (const auto& c : cases)
    {
        Processor p;
        ventora::RunSettings before;
        before.step = 1;
        p.setRunSettings (before);
        const auto child = c.attributes.isEmpty() ? juce::String() : "<NOTE_RUN " + c.attributes + "/>";
        restore (p, stateBlob ("<OSTREL_AUTOSAMPLER_STATE columns=\"3\" rows=\"2\" retriggerMs=\"80\">" + child
                               + "</OSTREL_AUTOSAMPLER_STATE>"));
        EXPECT_TRUE (p.getRunSettings() == (c.restored ? expected : ventora::RunSettings {})) << c.attributes;
        EXPECT_EQ (settingsOf (p).columns, 3) << c.attributes;
        EXPECT_EQ (settingsOf (p).retriggerMs, 80) << c.attributes;
    }
}

TEST (State, ForeignOrBrokenBlobsChangeNothing)
{
    juce::MemoryBlock valid = stateBlob ("<OSTREL_AUTOSAMPLER_STATE columns=\"3\" rows=\"2\" retriggerMs=\"80\"/>");

    std::vector<juce::MemoryBlock> blobs;
    blobs.emplace_back();                                                  // empty
    blobs.emplace_back (valid.getData(), 8);                               // header only
    blobs.push_back (stateBlob ("<OtherPlugin gain=\"1\"/>"));             // foreign tag
    blobs.push_back (stateBlob ("<<<>>> OSTREL_AUTOSAMPLER_STATE"));         // broken XML
    blobs.push_back (blobWithText ("not xml at all"));
    {
        auto wrongMagic = valid;
        static_cast<char*> (wrongMagic.getData())[0] = 'X';
        blobs.push_back (wrongMagic);
    }
    for (int storedLength : { 0, -5 })
    {
        auto badLength = valid;
        auto* bytes = static_cast<uint8_t*> (badLength.getData());
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = (uint8_t) (((uint32_t) storedLength >> (8 * i)) & 0xff);
        blobs.push_back (badLength);
    }
    {
        // Stored length cuts the text inside the element: no longer parses.
        auto cut = valid;
        auto* bytes = static_cast<uint8_t*> (cut.getData());
        bytes[4] = 50; bytes[5] = bytes[6] = bytes[7] = 0;
        blobs.push_back (cut);
    }

    // Malformed UTF-8 in the text (a bad lead byte, lead bytes without continuation bytes, a
    // sequence cut by the end): the framework's parser would read past the end of the text.
    for (const char* bad : { "\xff", "\xed\xed\xed\xed", "\xf4" })
    {
        auto text = juce::String ("<?xml version=\"1.0\"?> <OSTREL_AUTOSAMPLER_STATE columns=\"3\"/>").toStdString();
        text.insert (10, bad);
        text += bad;
        juce::MemoryBlock malformed;
        juce::MemoryOutputStream out (malformed, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) text.size());
        out.write (text.data(), text.size());
        out.flush();
        blobs.push_back (malformed); // no terminating zero either
    }

    for (size_t i = 0; i < blobs.size(); ++i)
    {
        Processor p;
        p.setMatrixDimensions (6, 4);
        p.setRetriggerMs (250);
        restore (p, blobs[i]);
        const auto s = settingsOf (p);
        EXPECT_EQ (s.columns, 6) << i;
        EXPECT_EQ (s.rows, 4) << i;
        EXPECT_EQ (s.retriggerMs, 250) << i;
    }
    Processor p;
    p.setStateInformation (nullptr, 0);
    EXPECT_EQ (p.getVelocityLayers(), 12);
}

TEST (State, ABlobThatHungTheFrameworkParserIsRefused)
{
    // Found by fuzzing: this text sends the framework's XML parser into an endless loop on its
    // entity reference. Our element never holds one, so the blob is refused at once.
    const uint8_t blob[] = {
        0x56, 0x43, 0x32, 0x21, 0x68, 0x00, 0xff, 0x09, 0x3c, 0x3f, 0x30, 0x2e, 0x6d, 0x6e, 0x67, 0x46, 0x2d, 0x39, 0x22, 0x3f,
        0x3e, 0x20, 0x3c, 0x6f, 0x53, 0x74, 0x72, 0x65, 0x6c, 0x5f, 0x61, 0x75, 0x74, 0x6f, 0x73, 0x61, 0x6d, 0x70, 0x6c, 0x65,
        0x3e, 0x20, 0x3c, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x3d, 0x28, 0x31, 0x2d, 0x36, 0x22, 0x3f, 0x3e, 0x20, 0x6e, 0x45, 0x28,
        0x30, 0x2d, 0x30, 0x22, 0x3f, 0x3e, 0x20, 0x3c, 0x4f, 0x53, 0x54, 0x52, 0x45, 0x4c, 0x5f, 0x41, 0x3f, 0x30, 0x2e, 0x6d,
        0x6e, 0x67, 0x46, 0x2d, 0x3c, 0x3f, 0x78, 0x76, 0x22, 0x3c, 0x6f, 0x53, 0x74, 0x72, 0x65, 0x6c, 0x5f, 0x61, 0x75, 0x74,
        0x6f, 0x73, 0x61, 0x6d, 0x70, 0x6c, 0x55, 0x20, 0x3c, 0x4f, 0x54, 0x45, 0x52, 0x53, 0x4c, 0x5f, 0x2f, 0x3e, 0x3f, 0x3e,
        0x20, 0x26, 0x4f, 0x53, 0x54, 0x52, 0x45, 0x4c, 0x5f, 0x41, 0x55, 0x54, 0x4f, 0x2f, 0x3e, 0x00,
    };
    Processor p;
    p.setMatrixDimensions (6, 4);
    p.setStateInformation (blob, (int) sizeof (blob));
    EXPECT_EQ (p.getVelocityLayers(), 6);
    EXPECT_EQ (p.getRoundRobins(), 4);
}

TEST (State, OnlyADeclarationAndPlainElementsReachTheFrameworkParser)
{
    struct Case { const char* text; bool safe; };
    const Case cases[] = {
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <OSTREL_AUTOSAMPLER_STATE columns=\"3\"/>", true },
        { "  <OSTREL_AUTOSAMPLER_STATE columns=\"3\"><child/></OSTREL_AUTOSAMPLER_STATE>", true },
        { "<?xml version=\"1.0\"?> <OSTREL_AUTOSAMPLER_STATE> <?pi x?> </OSTREL_AUTOSAMPLER_STATE>", false },
        { "<?xml version=\"1.0\"?> <!DOCTYPE x> <OSTREL_AUTOSAMPLER_STATE/>", false },
        { "<OSTREL_AUTOSAMPLER_STATE columns=\"3\">&amp;</OSTREL_AUTOSAMPLER_STATE>", false },
        { "<?xml version=\"1.0\" <OSTREL_AUTOSAMPLER_STATE/>", false }, // declaration never closed
    };
    for (const auto& c : cases)
    {
        const auto blob = blobWithText (c.text);
        EXPECT_EQ (Processor::isSafeToDecode (blob.getData(), (int) blob.getSize()), c.safe) << c.text;
    }
}

TEST (State, Utf8CheckAcceptsWellFormedTextOnly)
{
    struct Case { const char* text; bool wellFormed; };
    const Case cases[] = {
        { "plain ascii", true }, { "caf\xc3\xa9", true }, { "\xe2\x82\xac and \xf0\x9f\x8e\xb5", true },
        { "cut \xe2\x82", false }, { "\xed\xed\xed", false }, { "\xc3(", false }, { "\xff", false }, { "\x80", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Processor::isWellFormedUtf8 (c.text, (int) std::strlen (c.text)), c.wellFormed) << c.text;
    EXPECT_TRUE (Processor::isWellFormedUtf8 ("ok\0\xff", 4)); // a zero byte ends the text
}

TEST (State, TruncatedElementRestoresWhatTheFrameworkParserReads)
{
    // The framework's XML parser accepts an element cut off after its attributes.
    Processor p;
    p.setMatrixDimensions (6, 4);
    restore (p, stateBlob ("<OSTREL_AUTOSAMPLER_STATE columns=\"3\""));
    EXPECT_EQ (p.getVelocityLayers(), 3);
    EXPECT_EQ (p.getRoundRobins(), 5);
    EXPECT_EQ (p.getRetriggerMs(), 70);
}

TEST (State, RestoringASmallerGridReDealsAndStopsListening)
{
    auto p = makePrepared (44100.0, 1);
    p->setListening (true);
    std::vector<float> amplitudes;
    for (int i = 0; i < 10; ++i)
        amplitudes.push_back (0.1f + 0.05f * (float) i);
    feed (*p, clickTrain (1, amplitudes));
    ASSERT_EQ (p->getNumCaptures(), 10);
    ASSERT_TRUE (p->isListening());

    restore (*p, stateBlob ("<OSTREL_AUTOSAMPLER_STATE columns=\"2\" rows=\"2\" retriggerMs=\"70\"/>"));
    EXPECT_TRUE (p->isGridFull());
    EXPECT_FALSE (p->isListening());
    int occupied = 0;
    for (int e : p->getMatrixSnapshot())
        occupied += e >= 0 ? 1 : 0;
    EXPECT_EQ (occupied, 4);
    EXPECT_EQ (p->getNumCaptures(), 10);
}

TEST (State, RestoreBeforePrepareUsesTheDefaultRate)
{
    Processor p;
    restore (p, stateBlob ("<OSTREL_AUTOSAMPLER_STATE retriggerMs=\"100\"/>"));
    EXPECT_EQ (p.getRetriggerSamples(), 4410);
    p.prepareToPlay (48000.0, 128);
    EXPECT_EQ (p.getRetriggerSamples(), 4800);
}
