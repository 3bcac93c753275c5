/*
 * Starts a private JACK server with the dummy backend, one per test process, and builds a saved
 * device set-up that names its "system" ports. The constructor tries a few server names in turn.
 * For each free name it forks jackd and polls until the server lists a "system" device, the child
 * exits, or 30 s pass. The destructor stops the child it left running. A fake device type stands
 * in for hardware; a behaviour object that the caller owns can make it refuse one sample rate or
 * report a rate of zero.
 */
#include "StandaloneSupport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

JackServer& JackServer::get()
{
    // A function-local static is built on the first call, so jackd starts once per process; its
    // destruction at exit stops the server.
    static JackServer server;
    return server;
}

namespace
{
// Checks the server named by JACK_DEFAULT_SERVER by scanning JACK devices for an input named
// "system"; it is also false when the build offers no JACK device type.
bool serverAnswers()
{
    std::unique_ptr<juce::AudioIODeviceType> jack (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    if (jack == nullptr)
        return false;
    jack->scanForDevices();
    return jack->getDeviceNames (true).contains ("system");
}

// Ends with SIGTERM, so that it unregisters, then SIGKILL as a last resort.
void stopServer (pid_t pid)
{
    kill (pid, SIGTERM);
    // Polls for up to 10 s, every 20 ms; a WNOHANG waitpid both detects the exit and reaps the
    // child.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (waitpid (pid, nullptr, WNOHANG) == pid)
            return;
        juce::Thread::sleep (20);
    }
    // The blocking waitpid after SIGKILL reaps the child, so no zombie is left.
    kill (pid, SIGKILL);
    waitpid (pid, nullptr, 0);
}
} // namespace

// A few fixed names rather than one per process: a server that dies without unregistering leaves
// its entry in JACK's registry, which holds 8, and only a later server of the same name takes
// it back. A name whose server answers belongs to another run and is skipped. When the registry
// is full, tests/e2e/jack-reclaim frees the entries of dead servers, once.
JackServer::JackServer()
{
    // Stops the JACK client library from starting a server by itself, so serverAnswers only
    // probes.
    setenv ("JACK_NO_START_SERVER", "1", 1);
    bool reclaimed = false;
    for (int slot = 1; slot <= 4; ++slot)
    {
        const auto name = "ventora-test-" + juce::String (slot);
        setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
        if (serverAnswers())
            continue;
        const auto outcome = startUnder (name);
        // Only the first "too many servers" failure runs the reclaim tool; a second one is
        // returned as a plain failure.
        if (outcome == Start::failed && ! reclaimed && failureText.containsIgnoreCase ("too many servers"))
        {
            reclaimed = true;
            juce::ChildProcess reclaim;
            if (reclaim.start (VENTORA_JACK_RECLAIM, 0))
                reclaim.waitForProcessToFinish (120000);
            // The loop's increment brings slot back to the value just tried.
            --slot; // the same name again
            continue;
        }
        // A failure also ends the search here, with running false; only nameInUse moves on to the
        // next name.
        if (outcome != Start::nameInUse)
        {
            running = outcome == Start::running;
            return;
        }
    }
    // Reached only when all four names answered or were in use.
    failureText = "every test server name is in use: " + failureText;
}

JackServer::Start JackServer::startUnder (const juce::String& name)
{
    // The log path and argument array are built before fork, so the child needs no allocation
    // before exec.
    const auto logPath = log.getFile().getFullPathName();
    // -n sets the server name; the dummy backend runs at 48000 Hz with 256-frame periods and no
    // real-time scheduling.
    const char* args[] = { "jackd", "-S", "--no-realtime", "-t", "5000", "-n", name.toRawUTF8(),
                           "-d", "dummy", "-r", "48000", "-p", "256", nullptr };
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0)
    {
        // Only async-signal-safe calls until exec.
        prctl (PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the death signal would never arrive, so the
        // child quits instead.
        if (getppid() != parent)
            _exit (1);
        const int fd = open (logPath.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
        {
            // Both output streams go to the log, which the parent reads back as the failure text.
            dup2 (fd, STDOUT_FILENO);
            dup2 (fd, STDERR_FILENO);
        }
        execvp ("jackd", const_cast<char**> (args));
        // Exit code 127 tells the parent that exec failed, which it reports as jackd not being
        // installed.
        _exit (127);
    }
    if (pid < 0)
    {
        failureText = "cannot start jackd: " + juce::String (strerror (errno));
        return Start::failed;
    }

    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            // The child is already reaped, so pid is cleared and the destructor will not signal
            // it.
            pid = -1;
            failureText = log.getFile().loadFileAsString().trim();
            if (WIFEXITED (status) && WEXITSTATUS (status) == 127)
                failureText = "jackd is not installed (run scripts/setup)";
            // A name held by a running server yields nameInUse, so the constructor tries the next
            // name.
            return failureText.contains ("server already active") ? Start::nameInUse : Start::failed;
        }
        if (serverAnswers())
            return Start::running;
        juce::Thread::sleep (50);
    }
    failureText = "jackd gave no answer within 30 s: " + log.getFile().loadFileAsString().trim();
    // std::exchange clears pid before stopping, so the destructor does not stop the child a second
    // time.
    stopServer (std::exchange (pid, -1));
    return Start::failed;
}

JackServer::~JackServer()
{
    if (pid > 0)
        stopServer (pid);
}

std::unique_ptr<juce::XmlElement> jackSystemSetupXml()
{
    // Names the JACK device type, with "system" as both output and input.
    auto xml = std::make_unique<juce::XmlElement> ("DEVICESETUP");
    xml->setAttribute ("deviceType", "JACK");
    xml->setAttribute ("audioOutputDeviceName", "system");
    xml->setAttribute ("audioInputDeviceName", "system");
    return xml;
}

//==============================================================================
namespace
{
class FakeDevice final : public juce::AudioIODevice
{
public:
    FakeDevice (const juce::String& deviceName, juce::StringArray inputs, FakeDeviceBehaviour& b)
        : AudioIODevice (deviceName, "Fake"), inputNames (std::move (inputs)), behaviour (b) {}

    ~FakeDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override   { return { "out_1", "out_2" }; }
    juce::StringArray getInputChannelNames() override    { return inputNames; }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override  { return { 256, 512 }; }
    int getDefaultBufferSize() override                  { return 256; }

    juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double rate, int size) override
    {
        // A rate within half a hertz of refusedRate is refused. For example, refusedRate 48000
        // refuses 48000.0 but opens at 44100. A refusedRate of zero or less refuses nothing, and a
        // refused open leaves the earlier state in place.
        if (behaviour.refusedRate > 0.0 && std::abs (rate - behaviour.refusedRate) < 0.5)
            return "The fake interface cannot run at " + juce::String (juce::roundToInt (rate)) + " Hz";
        activeInputs = ins;
        activeOutputs = outs;
        currentRate = rate;
        currentSize = size;
        opened = true;
        return {};
    }

    // Stopping first sends audioDeviceStopped to the callback before the device reports itself
    // closed.
    void close() override        { stop(); opened = false; }
    bool isOpen() override       { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        // The callback is prepared before it is stored, so isPlaying turns true only afterwards.
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart (this);
        callback = newCallback;
    }

    void stop() override
    {
        // Clearing callback first means a second stop, such as close after stop, sends no second
        // notice.
        if (auto* previous = std::exchange (callback, nullptr))
            previous->audioDeviceStopped();
    }

    bool isPlaying() override                              { return callback != nullptr; }
    juce::String getLastError() override                   { return {}; }
    int getCurrentBufferSizeSamples() override             { return currentSize; }
    // Lets a test see a device that opened but reports 0 Hz.
    double getCurrentSampleRate() override                 { return behaviour.reportsZeroRate ? 0.0 : currentRate; }
    int getCurrentBitDepth() override                      { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override  { return activeInputs; }
    int getOutputLatencyInSamples() override               { return 0; }
    int getInputLatencyInSamples() override                { return 0; }

private:
    juce::StringArray inputNames;
    FakeDeviceBehaviour& behaviour;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger activeInputs, activeOutputs;
    double currentRate = 0.0;
    int currentSize = 0;
    bool opened = false;
};

class FakeDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit FakeDeviceType (FakeDeviceBehaviour& b) : AudioIODeviceType ("Fake"), behaviour (b) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override  { return { "Fake Interface", "Fake Silent Input" }; }
    int getDefaultDeviceIndex (bool) const override         { return 0; }
    bool hasSeparateInputsAndOutputs() const override       { return true; }

    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override
    {
        // Looks the device up by name; a name not in the list gives -1.
        return device != nullptr ? getDeviceNames (false).indexOf (device->getName()) : -1;
    }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        // Only "Fake Interface" has inputs, one of them a blank name; any other input name,
        // including "Fake Silent Input", gets none.
        const juce::StringArray inputs = inputName == "Fake Interface" ? juce::StringArray { "capture_1", "   ", "capture_3" }
                                                                       : juce::StringArray {};
        // The device takes the output name when one is given, otherwise the input name.
        return new FakeDevice (outputName.isNotEmpty() ? outputName : inputName, inputs, behaviour);
    }

private:
    FakeDeviceBehaviour& behaviour;
};
} // namespace

std::unique_ptr<juce::AudioIODeviceType> makeFakeDeviceType (FakeDeviceBehaviour& behaviour)
{
    return std::make_unique<FakeDeviceType> (behaviour);
}
