/* Small X11 chores for the end-to-end test, on the display named by DISPLAY:
 *     ventora_x11 atoms          create the window-manager atoms a bare X server lacks
 *     ventora_x11 close WINDOW   ask a window to close, as a window manager's close button does
 *
 * The framework looks these atoms up without creating them; on a server without a window
 * manager they would not exist, and a close request could not be recognised. */
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const atomNames[] = {
    "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
    "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
};

int main (int argc, char** argv)
{
    const int atoms = argc == 2 && strcmp (argv[1], "atoms") == 0;
    const int closing = argc == 3 && strcmp (argv[1], "close") == 0;
    if (! atoms && ! closing)
    {
        fprintf (stderr, "usage: ventora_x11 atoms | close WINDOW\n");
        return 2;
    }

    Display* display = XOpenDisplay (NULL);
    if (display == NULL)
    {
        fprintf (stderr, "cannot open the display\n");
        return 1;
    }

    if (atoms)
    {
        for (size_t i = 0; i < sizeof atomNames / sizeof atomNames[0]; ++i)
            XInternAtom (display, atomNames[i], False);
    }
    else
    {
        XEvent event;
        memset (&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = (Window) strtoul (argv[2], NULL, 0);
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, event.xclient.window, False, NoEventMask, &event);
    }

    XSync (display, False);
    XCloseDisplay (display);
    return 0;
}
