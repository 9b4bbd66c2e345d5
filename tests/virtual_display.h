// A private virtual X display (Xvfb) for tests that open windows: started on
// a free display number, stopped with the object. Tests skip with reason()
// when it cannot start.
//
// Xvfb picks its number itself (-displayfd): it takes the first number whose
// lock file it can create, so tests running at once never race for one, as
// xvfb-run -a does. It runs with -noreset: a server that resets whenever its
// last client leaves refuses the connections that arrive during the reset.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

class virtual_display {
public:
    enum class when_idle { keep, reset };
    // extra_arguments: further Xvfb options, e.g. {"-extension", "GLX"};
    // when_idle::reset leaves out -noreset (a display as a user's Xvfb may be).
    explicit virtual_display(const std::vector<std::string>& extra_arguments = {},
                             when_idle idle = when_idle::keep)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            reason_ = "no pipe for the display number";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
            close(fds[0]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            std::vector<std::string> arguments{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0",
                                               "1280x1024x24"};
            if (idle == when_idle::keep) arguments.push_back("-noreset");
            arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (pid_ < 0 || number.empty()) {
            reason_ = "no virtual display: Xvfb could not be started";
            stop();
            return;
        }
        name_ = ":" + number;
    }
    ~virtual_display() { stop(); }
    virtual_display(const virtual_display&) = delete;
    virtual_display& operator=(const virtual_display&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":<n>"
    const std::string& reason() const { return reason_; }
    // The start of a shell command that runs on this display only.
    std::string command_prefix() const { return "env -u WAYLAND_DISPLAY DISPLAY=" + name_ + " "; }

    // Ends the server (also to take the display away under a running program).
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // After a failed start the destructor calls stop() again; the reset keeps it from
        // signalling a reaped pid.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string reason_;
};

// A display number that no X server serves while the object lives: it holds
// the number's lock file, which X servers (and xvfb-run -a) respect, so that
// a server that tests start at the same time cannot take it.
class unserved_display {
public:
    unserved_display()
    {
        for (int n = 400; n < 1000 && name_.empty(); ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0) continue;
            char pid[16];
            const int length = std::snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
            const bool written = write(fd, pid, std::size_t(length)) == length;
            close(fd);
            if (!written || access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
                abstract_socket_listens("/tmp/.X11-unix/X" + std::to_string(n))) {
                unlink(lock.c_str());
                continue;
            }
            lock_ = lock;
            name_ = ":" + std::to_string(n);
        }
    }
    ~unserved_display()
    {
        if (!lock_.empty()) unlink(lock_.c_str());
    }
    unserved_display(const unserved_display&) = delete;
    unserved_display& operator=(const unserved_display&) = delete;
    const std::string& name() const { return name_; }  // empty when no number could be held

private:
    // A server of another mount namespace (a container) shows only its abstract socket.
    static bool abstract_socket_listens(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool listens = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                     socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())) == 0;
        close(fd);
        return listens;
    }

    std::string lock_;
    std::string name_;
};

}  // namespace test_support
