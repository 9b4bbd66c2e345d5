#include "preview/display_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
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

// The watched display: the probe's connection, which nothing reads. Its
// socket hangs up when that server goes, whatever server takes the display
// number next (tests start servers all the time).
struct display_watch {
    std::atomic<bool> armed{false};
    int connection = -1;
    char message[512] = {};
    std::size_t message_length = 0;
};
display_watch watch;
Display* held_display = nullptr;
struct sigaction previous_abort_action {};

// Whether the watched server has closed the connection; async-signal-safe.
bool server_gone()
{
    pollfd p{watch.connection, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLIN)) return false;
    char byte;
    const ssize_t n = recv(watch.connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Ends the process with the documented status when the display is gone.
void end_if_display_gone()
{
    if (!watch.armed.load() || !server_gone()) return;
    std::fflush(stdout);
    ssize_t ignored = write(STDOUT_FILENO, watch.message, watch.message_length);
    (void)ignored;
    _exit(255);
}

// Xlib's and Qt's answer to a lost display is exit(1).
void at_exit() { end_if_display_gone(); }

// VTK aborts when it cannot connect; other aborts keep their status.
void on_abort(int)
{
    if (watch.armed.load() && server_gone()) {
        ssize_t ignored = write(STDOUT_FILENO, watch.message, watch.message_length);
        (void)ignored;
        _exit(255);
    }
    sigaction(SIGABRT, &previous_abort_action, nullptr);
    raise(SIGABRT);
}

void watch_display(Display* display, const char* name)
{
    held_display = display;
    watch.connection = ConnectionNumber(display);
    const int length = std::snprintf(watch.message, sizeof watch.message,
                                     "ERROR: the display \"%s\" stopped answering; the run ends\n", name);
    watch.message_length = length < 0 ? 0 : std::min(std::size_t(length), sizeof watch.message - 1);
    std::atexit(at_exit);
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &previous_abort_action);
    watch.armed.store(true);
}

enum class x_display_state { answers, no_answer, no_opengl };

// Connects to the X display; the 3D viewers also need its OpenGL extension
// (GLX). The first connection that answers is kept (see display_probe.h).
x_display_state probe_x_display(const char* name, bool need_opengl)
{
    Display* display = XOpenDisplay(name);
    if (!display) return x_display_state::no_answer;
    int opcode = 0, first_event = 0, first_error = 0;
    const bool has_opengl = XQueryExtension(display, "GLX", &opcode, &first_event, &first_error);
    if (!held_display) watch_display(display, name);
    else XCloseDisplay(display);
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

void release_display_watch() { watch.armed.store(false); }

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
