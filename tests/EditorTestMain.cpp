#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#if JUCE_LINUX
 #include <X11/Xlib.h>

// A bare X server (Xvfb without a window manager) lacks the window-manager atoms that the
// framework queries without checking; creating them up front keeps those queries valid.
struct WindowManagerAtoms
{
    WindowManagerAtoms()
    {
        if (display == nullptr)
            return;
        for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
                            "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
            XInternAtom (display, name, False);
        XSync (display, False);
    }

    ~WindowManagerAtoms()
    {
        if (display != nullptr)
            XCloseDisplay (display); // kept open until now: the server may drop atoms once its last client leaves
    }

    Display* display = XOpenDisplay (nullptr);
};
#endif

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
   #if JUCE_LINUX
    WindowManagerAtoms atoms;
    if (atoms.display == nullptr && ! ::testing::GTEST_FLAG (list_tests))
    {
        std::cerr << "The editor tests need an X display: set DISPLAY (scripts/test starts Xvfb itself).\n";
        return 1;
    }
   #endif
    // The app's and the plug-ins' processors journal their captures: here into a scratch folder.
    const auto data = juce::File::createTempFile ("ventora-data");
    data.createDirectory();
    setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        result = RUN_ALL_TESTS();
    }
    data.deleteRecursively();
    return result;
}
