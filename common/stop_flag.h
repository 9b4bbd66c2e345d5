// The process-wide stop flag of each program and its Ctrl-C handler.
// Written by sig_handler (any thread, signal context), by echo_imager's
// preview keys and by the drivers; read between frames, and by the receiver
// while it waits for the first datagram.
#pragma once

#include <atomic>

extern std::atomic<int> system_stop;
static_assert(std::atomic<int>::is_always_lock_free, "system_stop is set inside a signal handler");

// For SIGINT: writes "\nCTRL-C pressed, terminating ...\n" and sets
// system_stop; other signals are ignored. Async-signal-safe: write(2) and a
// lock-free atomic store only.
void sig_handler(int signal_number);

// Installs sig_handler for SIGINT through signal() (printing "Cannot catch
// SIGINT" when that fails), then through sigaction() with an empty mask and
// no flags, so that system calls interrupted by Ctrl-C are not restarted.
void install_sigint_handler();
