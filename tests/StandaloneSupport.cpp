#include "StandaloneSupport.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

JackServer& JackServer::get()
{
    static JackServer server;
    return server;
}

JackServer::JackServer()
{
    const auto name = "ventora-test-" + juce::String ((int) getpid());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* args[] = { "jackd", "--no-realtime", "-t", "5000", "-n", name.toRawUTF8(),
                           "-d", "dummy", "-r", "48000", "-p", "256", nullptr };
    const int spawned = posix_spawnp (&pid, "jackd", &actions, nullptr, const_cast<char**> (args), environ);
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
    {
        pid = -1;
        return;
    }

    setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
    setenv ("JACK_NO_START_SERVER", "1", 1);

    // Up once a client sees the server's own ports.
    std::unique_ptr<juce::AudioIODeviceType> jack (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (jack != nullptr && juce::Time::getMillisecondCounter() < deadline)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return;
        }
        jack->scanForDevices();
        if (jack->getDeviceNames (true).contains ("system"))
        {
            running = true;
            return;
        }
        juce::Thread::sleep (100);
    }
}

JackServer::~JackServer()
{
    if (pid <= 0)
        return;

    kill (pid, SIGTERM);
    for (int i = 0; i < 50; ++i)
    {
        if (waitpid (pid, nullptr, WNOHANG) == pid)
            return;
        juce::Thread::sleep (100);
    }
    kill (pid, SIGKILL);
    waitpid (pid, nullptr, 0);
}

std::unique_ptr<juce::XmlElement> jackSystemSetupXml()
{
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
        if (behaviour.refusedRate > 0.0 && std::abs (rate - behaviour.refusedRate) < 0.5)
            return "The fake interface cannot run at " + juce::String (juce::roundToInt (rate)) + " Hz";
        activeInputs = ins;
        activeOutputs = outs;
        currentRate = rate;
        currentSize = size;
        opened = true;
        return {};
    }

    void close() override        { stop(); opened = false; }
    bool isOpen() override       { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart (this);
        callback = newCallback;
    }

    void stop() override
    {
        if (auto* previous = std::exchange (callback, nullptr))
            previous->audioDeviceStopped();
    }

    bool isPlaying() override                              { return callback != nullptr; }
    juce::String getLastError() override                   { return {}; }
    int getCurrentBufferSizeSamples() override             { return currentSize; }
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
        return device != nullptr ? getDeviceNames (false).indexOf (device->getName()) : -1;
    }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        const juce::StringArray inputs = inputName == "Fake Interface" ? juce::StringArray { "capture_1", "   ", "capture_3" }
                                                                       : juce::StringArray {};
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
