// Whether a window can be shown: the display that the environment names must
// answer before any window toolkit touches it, since the toolkits end the
// process when it does not.
#pragma once

#include <string>

enum class display_need {
    any,  // the preview: an X display, or a Wayland display when DISPLAY is not set
    x11,  // the 3D viewers: they draw through X with OpenGL (GLX)
};

// Empty when a display answers; otherwise why not, as the end of a sentence
// ("the display \":97\" does not answer").
//
// The first X display that answers stays connected until the process ends:
// an X server resets (or, started with -terminate, ends) when its last client
// leaves, and the toolkits open their own connections only after the probe.
// From then on the display is also watched: when a toolkit ends the process
// because the display went away (Xlib's and Qt's exit(1), VTK's abort()),
// "ERROR: the display \"NAME\" stopped answering; the run ends" is printed
// and the status is 255 instead, until release_display_watch().
std::string display_problem(display_need need);

// The run ends on its own: its status stands whatever the display does.
void release_display_watch();
