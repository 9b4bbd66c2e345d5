/*
 * Turns Ctrl-C into a flag that the program's loops poll, so that work stops between steps and not
 * inside the handler.
 */
#include "stop_flag.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

std::atomic<int> system_stop{0};

namespace {
struct sigaction int_handler;
}

void sig_handler(int signal_number)
{
    if (signal_number != SIGINT) return;
    static const char message[] = "\nCTRL-C pressed, terminating ...\n";
    // The size less 1 leaves out the terminating NUL.
    const ssize_t written = write(STDOUT_FILENO, message, sizeof message - 1);
    (void)written;  // nothing more can be done inside a handler
    system_stop.store(1);
}

void install_sigint_handler()
{
    if (std::signal(SIGINT, sig_handler) == SIG_ERR) std::printf("Cannot catch SIGINT\n");
    // sigaction replaces what signal() just set; under glibc's default, signal() alone would
    // restart interrupted calls.
    std::memset(&int_handler, 0, sizeof int_handler);
    int_handler.sa_handler = sig_handler;
    sigemptyset(&int_handler.sa_mask);
    int_handler.sa_flags = 0;  // interrupted receives are not restarted
    sigaction(SIGINT, &int_handler, nullptr);
}
