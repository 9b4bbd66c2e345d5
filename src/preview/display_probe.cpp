/*
 * Chooses a display from the environment, makes a real connection to it, drops that connection at
 * once and turns the outcome into a phrase, empty on success. DISPLAY takes precedence: once it is
 * set, its result is final, even if a Wayland display is also named. The Wayland socket is tried
 * only when DISPLAY is unset and the caller does not need X.
 */
#include "preview/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

namespace {

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, which also lets callers read the first
    // character of a result.
    return value && *value ? value : nullptr;
}

enum class x_display_state { answers, no_answer, no_opengl };

// Opens a connection to the X display and closes it again; the 3D viewers
// also need its OpenGL extension (GLX).
x_display_state probe_x_display(const char* name, bool need_opengl)
{
    Display* display = XOpenDisplay(name);
    if (!display) return x_display_state::no_answer;
    int opcode = 0, first_event = 0, first_error = 0;
    // The extension query needs the open connection, so it comes before XCloseDisplay.
    const bool has_opengl = XQueryExtension(display, "GLX", &opcode, &first_event, &first_error);
    XCloseDisplay(display);
    return need_opengl && !has_opengl ? x_display_state::no_opengl : x_display_state::answers;
}

// Connects to the Wayland compositor's socket: an absolute name, or one in
// XDG_RUNTIME_DIR.
bool wayland_display_answers(const char* name)
{
    std::string path = name;
    if (path.front() != '/') {
        const char* runtime_dir = environment("XDG_RUNTIME_DIR");
        if (!runtime_dir) return false;
        // For example, "wayland-0" with the directory "/run/user/1000" becomes
        // "/run/user/1000/wayland-0".
        path = std::string(runtime_dir) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

}  // namespace

std::string display_problem(display_need need)
{
    const char* x11 = environment("DISPLAY");
    const char* wayland = environment("WAYLAND_DISPLAY");
    if (x11) {
        // Each outcome returns, so the Wayland checks below run only without DISPLAY.
        switch (probe_x_display(x11, need == display_need::x11)) {
        case x_display_state::answers: return "";
        case x_display_state::no_answer: return std::string("the display \"") + x11 + "\" does not answer";
        case x_display_state::no_opengl:
            return std::string("the display \"") + x11 + "\" has no OpenGL (GLX) extension";
        }
    }
    if (!wayland) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    if (need == display_need::x11) return "it draws through X and DISPLAY is not set";
    if (wayland_display_answers(wayland)) return "";
    return std::string("the Wayland display \"") + wayland + "\" does not answer";
}
