// Loads the built VST3 and LV2 bundles through the framework's own plug-in hosting, the way a
// DAW does, and drives them as one would: layouts, rates, block sizes, state, editors, several
// instances, and processing on one thread while the message thread works on the same instance.
#include <functional>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "../MessagePump.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>
#include <utility>

namespace
{
juce::AudioPluginFormatManager* formats = nullptr;

// What the test hands the format to scan: the VST3 bundle's path, or the LV2 URI (the bundle is
// found through ~/.lv2, as hosts find installed LV2 plug-ins).
struct HostedFormat
{
    const char* name;
    const char* identifier;
};

void PrintTo (const HostedFormat& f, std::ostream* os) { *os << f.name; }

// The bundles this build made, unless VENTORA_HOSTED_VST3 and VENTORA_HOSTED_LV2 name others:
// the sanitizer run hosts plug-ins built under AddressSanitizer in this same host program.
std::string bundle (const char* variable, const char* built)
{
    const char* named = std::getenv (variable);
    return named != nullptr && *named != 0 ? named : built;
}
const std::string vst3Bundle = bundle ("VENTORA_HOSTED_VST3", VENTORA_VST3_BUNDLE);
const std::string lv2Bundle = bundle ("VENTORA_HOSTED_LV2", VENTORA_LV2_BUNDLE);

const HostedFormat hostedFormats[] = {
    { "VST3", vst3Bundle.c_str() },
    { "LV2", "https://ventora.audio/plugins/sampler" },
};

juce::AudioPluginFormat& formatNamed (const juce::String& name)
{
    for (auto* f : formats->getFormats())
        if (f->getName() == name)
            return *f;
    throw std::runtime_error ("format not available: " + name.toStdString());
}

juce::PluginDescription scan (const HostedFormat& hosted)
{
    juce::OwnedArray<juce::PluginDescription> found;
    formatNamed (hosted.name).findAllTypesForFile (found, hosted.identifier);
    if (found.size() != 1)
        throw std::runtime_error (std::string ("expected one plug-in for ") + hosted.identifier);
    return *found[0];
}

std::unique_ptr<juce::AudioPluginInstance> instantiate (const HostedFormat& hosted, double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto instance = formats->createPluginInstance (scan (hosted), rate, block, error);
    if (instance == nullptr)
        throw std::runtime_error ("cannot instantiate: " + error.toStdString());
    return instance;
}

juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& set)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    return layout;
}

juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock block;
    instance.getStateInformation (block);
    return block;
}

// A deterministic signal that spans the full range, sign changes and small (but normal) values.
void fillSignal (juce::AudioBuffer<float>& buffer, juce::Random& random)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * (random.nextBool() ? 1.0f : 1.0e-3f));
}

// Runs blocks of the given sizes and returns a description of the first fault, or "".
std::string runBlocks (juce::AudioPluginInstance& instance, const std::vector<int>& sizes, juce::int64 seed)
{
    juce::Random random (seed);
    const int channels = std::max (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer, input;
    juce::MidiBuffer midi;
    juce::int64 position = 0;
    for (const int size : sizes)
    {
        buffer.setSize (channels, size, false, false, true);
        fillSignal (buffer, random);
        input.makeCopyOf (buffer);
        instance.processBlock (buffer, midi);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < size; ++i)
            {
                const float out = buffer.getSample (ch, i);
                if (! std::isfinite (out) || std::fpclassify (out) == FP_SUBNORMAL)
                    return "non-finite or denormal output at sample " + std::to_string (position + i);
                if (out != input.getSample (ch, i))
                    return "output differs from the input on channel " + std::to_string (ch) + " at sample "
                         + std::to_string (position + i) + " of a block of " + std::to_string (size);
            }
        position += size;
    }
    return {};
}

std::vector<int> blocksOf (int size, int totalSamples)
{
    return std::vector<int> ((size_t) std::max (3, totalSamples / size), size);
}

std::vector<int> varyingBlocks (int maximum, juce::int64 seed)
{
    juce::Random random (seed);
    std::vector<int> sizes { 1, maximum, 2, maximum - 1, 3 };
    for (int i = 0; i < 60; ++i)
        sizes.push_back (1 + random.nextInt (maximum));
    return sizes;
}

// The editor as a host shows it: its own top-level window on the desktop.
size_t differingPixels (const std::vector<unsigned long>& a, const std::vector<unsigned long>& b);

struct ShownEditor
{
    explicit ShownEditor (juce::AudioPluginInstance& instance) : editor (instance.createEditorIfNeeded())
    {
        if (editor != nullptr)
        {
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);
        }
    }

    // The framework's XEmbed host component posts calls to itself without a safe pointer when the
    // embedded window reconfigures: a use after free if one is still queued when it is deleted.
    // So every queued message runs first, and the editor goes with no dispatch in between. An
    // event that comes later finds the component unregistered and posts nothing.
    ~ShownEditor()
    {
        if (editor == nullptr)
            return;
        editor->setVisible (false);
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (! drainMessages() && juce::Time::getMillisecondCounter() < deadline)
        {
        }
        delete editor.getComponent();
    }

    // True once the X server shows a window inside the editor's: the plug-in's own.
    bool pluginWindowShown() const
    {
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return false;
        const auto window = (::Window) (juce::pointer_sized_uint) editor->getWindowHandle();
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        bool shown = false;
        if (window != 0 && XQueryTree (display, window, &root, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count && ! shown; ++i)
                shown = isViewableTree (display, children[i]);
            if (children != nullptr)
                XFree (children);
        }
        XCloseDisplay (display);
        return shown;
    }

    static bool isViewableTree (Display* display, ::Window window)
    {
        XWindowAttributes attributes;
        if (window == 0 || XGetWindowAttributes (display, window, &attributes) == 0)
            return false;
        if (attributes.map_state == IsViewable)
            return true;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        bool viewable = false;
        if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count && ! viewable; ++i)
                viewable = isViewableTree (display, children[i]);
            if (children != nullptr)
                XFree (children);
        }
        return viewable;
    }

    // The editor at its size and painted, then LISTEN clicked until it lights up.
    ::testing::AssertionResult paintedAndListening() const
    {
        if (! pumpMessagesUntil ([&] { return hasSize (700, 304); }))
            return ::testing::AssertionFailure() << "the editor never reached 700 x 304";
        if (settledPixels().empty())
            return ::testing::AssertionFailure() << "the editor never painted; its windows:\n" << windowTree();
        if (! toggleListening())
            return ::testing::AssertionFailure() << "LISTEN did not light up; the editor's windows:\n" << windowTree();
        return ::testing::AssertionSuccess();
    }

    // The X windows inside the editor's, with their sizes and whether they show: for messages.
    std::string windowTree() const
    {
        std::string text;
        if (auto* display = XOpenDisplay (nullptr))
        {
            describeTree (display, (::Window) (juce::pointer_sized_uint) editor->getWindowHandle(), 0, text);
            XCloseDisplay (display);
        }
        return text;
    }

    static void describeTree (Display* display, ::Window window, int depth, std::string& text)
    {
        XWindowAttributes attributes;
        if (window == 0 || XGetWindowAttributes (display, window, &attributes) == 0)
            return;
        text += std::string ((size_t) depth * 2, ' ') + std::to_string (attributes.width) + "x" + std::to_string (attributes.height)
                + "+" + std::to_string (attributes.x) + "+" + std::to_string (attributes.y)
                + (attributes.map_state == IsViewable ? " viewable\n" : attributes.map_state == IsUnmapped ? " unmapped\n" : " unviewable\n");
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count; ++i)
                describeTree (display, children[i], depth + 1, text);
            if (children != nullptr)
                XFree (children);
        }
    }

    bool hasSize (int w, int h) const { return editor != nullptr && editor->getWidth() == w && editor->getHeight() == h; }

    // A real click through the X server (XTest) at a point of the editor.
    void click (int x, int y) const
    {
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);
        const auto origin = editor->getScreenPosition();
        XTestFakeMotionEvent (display, -1, origin.x + x, origin.y + y, CurrentTime);
        XTestFakeButtonEvent (display, 1, True, CurrentTime);
        XTestFakeButtonEvent (display, 1, False, CurrentTime);
        XSync (display, False);
        XCloseDisplay (display);
    }

    // Clicks until `changed` holds: a click sent before the plug-in's window has taken its place
    // on screen is lost, so a click that changes nothing within 2 s is sent again.
    bool clickUntil (int x, int y, const std::function<bool()>& changed) const
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            click (x, y);
            if (pumpMessagesUntil (changed, 2000))
                return true;
        }
        return false;
    }

    // Clicks LISTEN (or STOP) until the button shows the change.
    bool toggleListening() const
    {
        // The button painted and holding still first, so that only the click can change it.
        const juce::Rectangle<int> listenButton { 30, 84, 64, 18 };
        std::vector<unsigned long> before, previous;
        const bool still = pumpMessagesUntil ([&] {
            previous = std::exchange (before, pixels (listenButton));
            return previous == before && std::set<unsigned long> (before.begin(), before.end()).size() > 8;
        }, 20000);
        return still && clickUntil (62, 93, [&] { return differingPixels (before, pixels (listenButton)) > 20; });
    }

    // The pixels the X server shows in an area of the editor, row by row.
    std::vector<unsigned long> pixels (juce::Rectangle<int> area) const
    {
        std::vector<unsigned long> result;
        auto* display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return result;
        const auto origin = editor->getScreenPosition() + area.getPosition();
        if (auto* image = XGetImage (display, DefaultRootWindow (display), origin.x, origin.y,
                                     (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap))
        {
            for (int y = 0; y < area.getHeight(); ++y)
                for (int x = 0; x < area.getWidth(); ++x)
                    result.push_back (XGetPixel (image, x, y));
            XDestroyImage (image);
        }
        XCloseDisplay (display);
        return result;
    }

    // The whole editor once it has painted and holds still; empty if it never does.
    std::vector<unsigned long> settledPixels() const
    {
        const juce::Rectangle<int> all { 0, 0, 700, 304 };
        std::vector<unsigned long> previous, current;
        const bool settled = pumpMessagesUntil ([&] {
            previous = std::exchange (current, pixels (all));
            pumpMessages (100);
            // The painted editor has thousands of colours; a window not painted yet has one or two.
            return ! current.empty() && current == previous
                   && std::set<unsigned long> (current.begin(), current.end()).size() > 100;
        }, 10000);
        return settled ? current : std::vector<unsigned long> {};
    }

    juce::Component::SafePointer<juce::AudioProcessorEditor> editor;
};

// The pointer away from where editors open, so that no hover highlight shows.
void parkPointer()
{
    if (auto* display = XOpenDisplay (nullptr))
    {
        XTestFakeMotionEvent (display, -1, DisplayWidth (display, 0) - 1, DisplayHeight (display, 0) - 1, CurrentTime);
        XCloseDisplay (display);
    }
}

size_t differingPixels (const std::vector<unsigned long>& a, const std::vector<unsigned long>& b)
{
    if (a.size() != b.size())
        return std::max (a.size(), b.size());
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i)
        count += a[i] != b[i] ? 1 : 0;
    return count;
}

class HostedPlugin : public ::testing::TestWithParam<HostedFormat>
{
protected:
    const HostedFormat& hosted() const { return GetParam(); }
};

std::string formatName (const ::testing::TestParamInfo<HostedFormat>& info) { return info.param.name; }

//==============================================================================
TEST_P (HostedPlugin, ScansWithOurIdentityAMidiOutputAndNoParametersOrLatency)
{
    const auto description = scan (hosted());
    EXPECT_EQ (description.name, "Ventora Sampler");
    EXPECT_EQ (description.manufacturerName, "Ventora");
    EXPECT_FALSE (description.isInstrument);
    if (juce::String (hosted().name) == "VST3")
        EXPECT_EQ (description.version, "0.1.0"); // the framework's LV2 scan reads no version

    auto instance = instantiate (hosted());
    EXPECT_EQ (instance->getName(), "Ventora Sampler");
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_TRUE (instance->producesMidi()); // a note run's notes, for the host to route to an instrument
    EXPECT_EQ (instance->getLatencySamples(), 0);
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (instance->hasEditor());
    EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
    // The only parameter a host may show is the bypass switch it adds itself.
    for (auto* parameter : instance->getParameters())
        EXPECT_EQ (parameter, instance->getBypassParameter()) << parameter->getName (64);
}

TEST (HostedVST3, ClassIdCarriesTheStableManufacturerAndPluginCodes)
{
    // Hosts save projects by class id; the framework derives it from the two four-letter codes.
    const auto info = juce::File (vst3Bundle).getChildFile ("Contents/Resources/moduleinfo.json");
    ASSERT_TRUE (info.existsAsFile()) << info.getFullPathName();
    const auto json = juce::JSON::parse (info);
    const auto classes = json["Classes"];
    ASSERT_TRUE (classes.isArray());
    EXPECT_EQ (classes[0]["CID"].toString().toUpperCase(), "ABCDEF019182FAEB566E747256736D70"); // "Vntr" "Vsmp"
    EXPECT_EQ (classes[0]["Name"].toString(), "Ventora Sampler");
}

TEST_P (HostedPlugin, PassesAudioThroughUnchangedAtEveryRateBlockSizeAndLayout)
{
    auto instance = instantiate (hosted());
    const bool lv2 = juce::String (hosted().name) == "LV2";

    struct Layout { const char* name; juce::AudioChannelSet set; };
    const Layout layouts[] = { { "mono", juce::AudioChannelSet::mono() }, { "stereo", juce::AudioChannelSet::stereo() } };
    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    const int blockSizes[] = { 1, 32, 64, 511, 512, 1024, 4096 };

    EXPECT_FALSE (instance->checkBusesLayoutSupported ({ { juce::AudioChannelSet::stereo() }, { juce::AudioChannelSet::mono() } }));

    for (const auto& layout : layouts)
    {
        instance->releaseResources();
        const bool applied = instance->setBusesLayout (layoutOf (layout.set));
        // LV2 has no layout negotiation: the ports are fixed at the default, stereo layout.
        if (lv2 && layout.set == juce::AudioChannelSet::mono())
        {
            EXPECT_FALSE (applied);
            continue;
        }
        ASSERT_TRUE (applied) << layout.name;
        ASSERT_EQ (instance->getTotalNumInputChannels(), layout.set.size());

        juce::int64 seed = 1;
        for (const double rate : rates)
        {
            for (const int block : blockSizes)
            {
                instance->prepareToPlay (rate, block);
                EXPECT_EQ (runBlocks (*instance, blocksOf (block, 8192), ++seed), "")
                    << layout.name << " at " << rate << " Hz, blocks of " << block;
                instance->releaseResources();
            }
            instance->prepareToPlay (rate, 4096);
            EXPECT_EQ (runBlocks (*instance, varyingBlocks (4096, ++seed), seed), "")
                << layout.name << " at " << rate << " Hz, varying blocks";
            // A host may also re-prepare without releasing first.
            instance->prepareToPlay (rate, 256);
            EXPECT_EQ (runBlocks (*instance, varyingBlocks (256, ++seed), seed), "")
                << layout.name << " at " << rate << " Hz, re-prepared for 256";
            instance->releaseResources();
        }
    }
}

TEST_P (HostedPlugin, StateChangedInTheEditorRestoresInAnotherInstanceToTheSameBytes)
{
    auto first = instantiate (hosted());
    const auto defaults = stateOf (*first);
    {
        ShownEditor shown (*first);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return shown.hasSize (700, 304); })) << "the editor never reached 700 x 304";
        ASSERT_TRUE (pumpMessagesUntil ([&] { return shown.pluginWindowShown(); })) << "the plug-in's window never showed";
        const auto clickChangesState = [&] (int x, int y)
        {
            const auto before = stateOf (*first);
            return shown.clickUntil (x, y, [&] { return stateOf (*first) != before; });
        };
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE (clickChangesState (20, 210)) << "VELOCITY click " << i; // left half: one layer fewer
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE (clickChangesState (20, 249)) << "ROUND ROBIN click " << i;
    }
    const auto saved = stateOf (*first);

    auto second = instantiate (hosted(), 96000.0, 64);
    ASSERT_EQ (stateOf (*second), defaults);
    second->setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (stateOf (*second), saved);

    // Garbage in a restore leaves the instance as it was.
    const char garbage[] = "not a state of ours";
    second->setStateInformation (garbage, (int) sizeof (garbage));
    EXPECT_EQ (stateOf (*second), saved);
}

// What a host keeps for a take: the session named in the state, under the user's data folder.
juce::String sessionOf (const juce::MemoryBlock& state)
{
    // The framework's hosts wrap the plug-in's blob, base-64 encoded: the VST3 one in XML, the
    // LV2 one in a Turtle preset.
    auto raw = state;
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    if (auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr)
        raw.fromBase64Encoding (component->getAllSubText());
    const auto text = juce::String::createStringFromData (state.getData(), (int) state.getSize());
    if (text.contains (":StateString> \""))
        raw.fromBase64Encoding (text.fromFirstOccurrenceOf (":StateString> \"", false, false).upToFirstOccurrenceOf ("\"", false, false));
    const std::string bytes (static_cast<const char*> (raw.getData()), raw.getSize());
    const auto at = bytes.find ("session=\"");
    const auto end = at == std::string::npos ? at : bytes.find ('"', at + 9);
    return end == std::string::npos ? juce::String() : juce::String (bytes.substr (at + 9, end - at - 9));
}

juce::File sessionFolder (const juce::String& id)
{
    return juce::File ("~/.local/share/Ventora Sampler/sessions").getChildFile (id);
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

// 0.1 s of quiet, a 0.12 s hit, then 0.6 s of quiet to end its capture, at 48 kHz.
void feedHit (juce::AudioPluginInstance& instance, float amplitude)
{
    const int hitStart = 4800, hitLength = 5760, total = 4800 + 5760 + 28800;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int done = 0; done < total; done += 512)
    {
        for (int i = 0; i < 512; ++i)
        {
            const int n = done + i - hitStart;
            const float v = n >= 0 && n < hitLength ? amplitude * std::sin ((float) n * 2.0f * juce::MathConstants<float>::pi * 440.0f / 48000.0f) : 0.0f;
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        instance.processBlock (buffer, midi);
    }
}

// The grid's cells, in editor coordinates.
const juce::Rectangle<int> grid { 141, 76, 552, 191 };

// The tests that read the editor's pixels run on the VST3 only: under the framework's LV2 host
// the plug-in's window now and then stays clipped by a 1 x 1 XEmbed host window and never
// paints (in jalv it does not: tests/e2e/jalv drives the LV2 editor end to end, and carries a
// take to a new instance through the state jalv saves).
TEST (HostedVST3, TheHostedProcessorCapturesAHitItIsFedAndTheEditorShowsIt)
{
    auto instance = instantiate (hostedFormats[0]);
    instance->prepareToPlay (48000.0, 512);
    ShownEditor shown (*instance);
    ASSERT_TRUE (shown.paintedAndListening());
    const auto before = shown.pixels (grid);

    feedHit (*instance, 0.8f);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return differingPixels (before, shown.pixels (grid)) > 500; }))
        << "the grid did not change after a hit";
}

TEST (HostedVST3, ATakeComesBackWithTheStateInANewInstanceAndCopiesDivergeFromIt)
{
    parkPointer();
    juce::MemoryBlock saved;
    std::vector<unsigned long> captured;
    {
        auto instance = instantiate (hostedFormats[0]);
        instance->prepareToPlay (48000.0, 512);
        ShownEditor shown (*instance);
        ASSERT_TRUE (shown.paintedAndListening());
        const auto before = shown.pixels (grid);
        for (const float amplitude : { 0.3f, 0.8f, 0.5f })
            feedHit (*instance, amplitude);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return differingPixels (before, shown.pixels (grid)) > 1500; }));
        ASSERT_TRUE (shown.toggleListening()) << "STOP did not go out";
        parkPointer();
        captured = shown.settledPixels();
        saved = stateOf (*instance);
    } // the instance goes, as when a project closes

    const auto id = sessionOf (saved);
    ASSERT_TRUE (id.isNotEmpty()) << "the state names no session";
    const auto index = sessionFolder (id).getChildFile ("index.log");
    ASSERT_TRUE (index.existsAsFile());
    const auto indexBefore = bytesOf (index);

    // Reopened twice (a project and its copy): the same grid in each.
    auto reopened = instantiate (hostedFormats[0], 44100.0, 256);
    auto copy = instantiate (hostedFormats[0]);
    reopened->setStateInformation (saved.getData(), (int) saved.getSize());
    copy->setStateInformation (saved.getData(), (int) saved.getSize());
    {
        ShownEditor shown (*reopened);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return shown.hasSize (700, 304); }));
        EXPECT_LT (differingPixels (captured, shown.settledPixels()), 200u) << "the reopened grid differs";

        // Each has a journal of its own from the start: a CLEAR in one leaves the other and the
        // original session as they were.
        const auto before = shown.pixels (grid);
        ASSERT_TRUE (shown.clickUntil (62, 132, [&] { return differingPixels (before, shown.pixels (grid)) > 1500; })); // CLEAR
    }
    const auto reopenedId = sessionOf (stateOf (*reopened)), copyId = sessionOf (stateOf (*copy));
    EXPECT_NE (reopenedId, id);
    EXPECT_NE (copyId, id);
    EXPECT_NE (reopenedId, copyId);
    EXPECT_EQ (bytesOf (index), indexBefore);
    EXPECT_EQ (sessionFolder (id).findChildFiles (juce::File::findFiles, false, "take-*.wav").size(), 3);
    parkPointer(); // off CLEAR, where the next editor opens
    ShownEditor shownCopy (*copy);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return shownCopy.hasSize (700, 304); }));
    EXPECT_LT (differingPixels (captured, shownCopy.settledPixels()), 200u) << "the copy's grid differs";
}

TEST (HostedVST3, EditorDrawsTheSameAfterThePlugInsFrameworkShutsDownAndStartsAgain)
{
    // The last instance going shuts the plug-in's framework down (fonts, images, look-and-feel);
    // the next one starts it again in the same process. Only our embedded faces are there to
    // draw the text (the test hides the system's fonts), so a lost face shows in the pixels.
    parkPointer();
    std::vector<unsigned long> first;
    {
        auto instance = instantiate (hostedFormats[0]);
        ShownEditor shown (*instance);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return shown.hasSize (700, 304); }));
        first = shown.settledPixels();
        ASSERT_FALSE (first.empty()) << "the first editor never painted";
    }
    drainMessages();
    auto instance = instantiate (hostedFormats[0]);
    ShownEditor shown (*instance);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return shown.hasSize (700, 304); }));
    auto second = shown.settledPixels();
    ASSERT_FALSE (second.empty()) << "the second editor never painted";
    // Partial repaints may resample the background's last column a little differently; a lost
    // face changes well over a thousand pixels of text.
    EXPECT_LT (differingPixels (first, second), 200u);
}

TEST_P (HostedPlugin, EditorOpensAndClosesRepeatedlyAndWithTwoInstancesAtOnce)
{
    auto first = instantiate (hosted());
    auto second = instantiate (hosted(), 44100.0, 128);
    for (int round = 0; round < 4; ++round)
    {
        ShownEditor a (*first), b (*second);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return a.hasSize (700, 304) && b.hasSize (700, 304); })) << "round " << round;
        drainMessages();
    }

    // Both instances keep their own signal while interleaved.
    first->prepareToPlay (48000.0, 512);
    second->prepareToPlay (44100.0, 128);
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_EQ (runBlocks (*first, { 512 }, 100 + i), "");
        ASSERT_EQ (runBlocks (*second, { 128 }, 200 + i), "");
    }
}

TEST_P (HostedPlugin, InstanceDestroyedRightAfterItsEditorWithMessagesStillPending)
{
    for (int round = 0; round < 3; ++round)
    {
        auto instance = instantiate (hosted());
        instance->prepareToPlay (48000.0, 256);
        {
            ShownEditor shown (*instance);
            ASSERT_TRUE (pumpMessagesUntil ([&] { return shown.hasSize (700, 304); }, 20000));
            shown.click (62, 93); // LISTEN
        }
        // No message loop between closing the editor and destroying the instance.
        instance.reset();
    }
    drainMessages();
}

TEST_P (HostedPlugin, ProcessesOnOneThreadWhileTheMessageThreadSavesRestoresAndOpensTheEditor)
{
    auto instance = instantiate (hosted());
    instance->prepareToPlay (48000.0, 256);
    const auto saved = stateOf (*instance);

    std::atomic<bool> stop { false };
    std::string fault;
    int blocks = 0;
    std::thread audio ([&] {
        juce::int64 seed = 1;
        while (! stop && fault.empty())
        {
            fault = runBlocks (*instance, { 1 + (int) (seed * 37 % 256) }, seed);
            ++seed;
            ++blocks;
        }
    });

    const auto until = juce::Time::getMillisecondCounter() + 3000;
    while (juce::Time::getMillisecondCounter() < until)
    {
        ShownEditor shown (*instance);
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ (stateOf (*instance), saved);
            instance->setStateInformation (saved.getData(), (int) saved.getSize());
        }
        drainMessages();
    }
    stop = true;
    audio.join();
    EXPECT_EQ (fault, "");
    EXPECT_GT (blocks, 100);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedPlugin, ::testing::ValuesIn (hostedFormats), formatName);

TEST (HostedFormats, OneInstanceOfEachFormatSideBySide)
{
    auto vst3 = instantiate (hostedFormats[0]);
    auto lv2 = instantiate (hostedFormats[1]);
    ShownEditor a (*vst3), b (*lv2);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return a.hasSize (700, 304) && b.hasSize (700, 304); }));
    vst3->prepareToPlay (44100.0, 64);
    lv2->prepareToPlay (44100.0, 64);
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_EQ (runBlocks (*vst3, { 64 }, i), "");
        ASSERT_EQ (runBlocks (*lv2, { 64 }, 1000 + i), "");
    }
}
} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    if (::testing::GTEST_FLAG (list_tests))
        return RUN_ALL_TESTS();

    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
    {
        std::cerr << "The host tests need an X display: set DISPLAY (scripts/test starts Xvfb itself).\n";
        return 1;
    }
    // A bare X server lacks the window-manager atoms the framework queries without checking.
    for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
                        "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
        XInternAtom (display, name, False);
    XSync (display, False);

    // A private home whose ~/.lv2 holds only the bundle from the build tree: anything installed
    // in the real one stays out of sight.
    const auto home = juce::File::createTempFile ("ventora-host-home");
    home.getChildFile (".lv2").createDirectory();
    juce::File (lv2Bundle).createSymbolicLink (home.getChildFile (".lv2/Ventora Sampler.lv2"), true);
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_DATA_HOME"); // the plug-ins' journals go to the private home too
    // No system fonts for the framework: the plug-in's text can only come from its own faces.
    home.getChildFile ("no-fonts").createDirectory();
    setenv ("JUCE_FONT_PATH", home.getChildFile ("no-fonts").getFullPathName().toRawUTF8(), 1);

    int status = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        juce::AudioPluginFormatManager manager;
        manager.addDefaultFormats();
        formats = &manager;
        status = RUN_ALL_TESTS();
        formats = nullptr;
    }
    home.deleteRecursively();
    XCloseDisplay (display);
    return status;
}
