#include "preview/display_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

namespace {

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The watched display: where its server listens, worked out when the watch
// starts, so that the abort handler only needs socket() and connect().
struct display_watch {
    std::atomic<bool> armed{false};
    char message[512] = {};
    std::size_t message_length = 0;
    static constexpr int most_addresses = 4;
    sockaddr_storage addresses[most_addresses] = {};
    socklen_t lengths[most_addresses] = {};
    int address_count = 0;
};
display_watch watch;
Display* held_display = nullptr;
struct sigaction previous_abort_action {};

void add_address(const void* address, socklen_t length)
{
    if (watch.address_count == display_watch::most_addresses || length > sizeof(sockaddr_storage)) return;
    std::memcpy(&watch.addresses[watch.address_count], address, length);
    watch.lengths[watch.address_count++] = length;
}

void add_unix_address(const char* path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path), offset = abstract ? 1 : 0;
    if (length + offset >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path + offset, path, length);
    add_address(&address, socklen_t(offsetof(sockaddr_un, sun_path) + offset + length + (abstract ? 0 : 1)));
}

// DISPLAY is [host]:number[.screen] ("unix" and no host: this machine's
// sockets, the abstract one and the one in /tmp/.X11-unix), or a socket
// path followed by :number.
void find_server_addresses(const std::string& name)
{
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos) return;
    const std::string host = name.substr(0, colon);
    const int number = std::atoi(name.c_str() + colon + 1);
    if (!host.empty() && host.front() == '/') {
        add_unix_address(host.c_str(), false);
    } else if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        add_unix_address(path.c_str(), true);
        add_unix_address(path.c_str(), false);
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string host_name = host.back() == ':' ? host.substr(0, host.size() - 1) : host;  // DECnet "::"
        if (getaddrinfo(host_name.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return;
        for (addrinfo* a = found; a; a = a->ai_next) add_address(a->ai_addr, a->ai_addrlen);
        freeaddrinfo(found);
    }
}

// Whether the watched server still accepts connections; async-signal-safe.
// True when its addresses are unknown: then nothing is said about it.
bool server_listens()
{
    if (watch.address_count == 0) return true;
    for (int i = 0; i < watch.address_count; ++i) {
        int fd = socket(watch.addresses[i].ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&watch.addresses[i]), watch.lengths[i]) == 0;
        close(fd);
        if (accepted) return true;
    }
    return false;
}

// Ends the process with the documented status when the display is gone.
void end_if_display_gone()
{
    if (!watch.armed.load() || server_listens()) return;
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
    if (watch.armed.load() && !server_listens()) {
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
    find_server_addresses(name);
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
        path = std::string(runtime_dir) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
