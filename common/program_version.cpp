/*
 * Builds a program's version line and looks through its arguments for two long options.
 */
#include "program_version.h"

#include <cstring>

#include "program_version_generated.h"

std::string version_line(const char* program)
{
    std::string line = std::string(program) + " " + PROJECT_VERSION_TEXT;
    if (std::strlen(PROJECT_COMMIT_TEXT) > 0) line += std::string(" (") + PROJECT_COMMIT_TEXT + ")";
    return line;
}

bool asks_for_version(int argc, char** argv)
{
    // Only the first argument counts: "prog -x --version" gives false.
    return argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0;
}

bool asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        // What follows "--" is an operand, so a "--help" there is no request.
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}
