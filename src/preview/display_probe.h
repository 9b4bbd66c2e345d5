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
std::string display_problem(display_need need);
