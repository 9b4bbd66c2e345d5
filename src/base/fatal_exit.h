// A stage that must end the run prints its own message and throws this;
// main catches it and returns the status. Tests catch it instead of dying.
#pragma once

#include <stdexcept>
#include <string>

struct fatal_exit : std::runtime_error {
    int status;
    fatal_exit(int exit_status, const std::string& what)
        : std::runtime_error(what), status(exit_status) {}
};
