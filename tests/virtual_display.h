// A private virtual X display (Xvfb) for tests that open windows: started on
// a free display number, stopped with the object. Tests skip with reason()
// when it cannot start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// The constructor forks an Xvfb child and blocks until that child reports its display number
// through a pipe, so running() is settled once construction ends. A failure leaves name_ empty and
// puts the cause in reason_; the destructor terminates and reaps the child.
class virtual_display {
public:
    // extra_arguments: further Xvfb options, e.g. {"-extension", "GLX"}.
    explicit virtual_display(const std::vector<std::string>& extra_arguments = {})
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
            arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
            std::vector<char*> argv;
            // These pointers refer into arguments, which must stay unchanged until execvp.
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        // Without this close, a child that exits early would give no end of file, and the loop
        // below would wait out its 20 s timeout.
        close(fds[1]);
        // Reading "42\n" leaves "42" here and ":42" in name_. The timeout applies to each byte.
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
    // A copy would share pid_, and both destructors would signal it.
    virtual_display(const virtual_display&) = delete;
    virtual_display& operator=(const virtual_display&) = delete;

    bool running() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":<n>"
    const std::string& reason() const { return reason_; }

private:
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

    pid_t pid_ = -1;
    std::string name_;
    std::string reason_;
};

}  // namespace test_support
