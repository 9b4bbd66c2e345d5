// The process-wide stop flag and the Ctrl-C handler.
// Written by sig_handler (any thread, signal context) and by the preview's
// stop keys (main thread); read by the frame loop on the main thread.
#pragma once

#include <csignal>

extern volatile std::sig_atomic_t system_stop;

// For SIGINT: writes "\nCTRL-C pressed, terminating ...\n" and sets system_stop.
// Async-signal-safe: write(2) and a sig_atomic_t store only.
void sig_handler(int signal_number);

// Installs sig_handler for SIGINT through signal(), then sigaction().
void install_sigint_handler();
