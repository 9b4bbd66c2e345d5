// tandem_recorder's command line: options "g:p:ho:c:l" after an optional
// leading "--bg", and the help text.
#pragma once

#include <cstddef>
#include <string>

#include "array_stream.h"

namespace recorder {

constexpr std::size_t max_prefix_chars = 246;  // + "_data.raw" fits 255 characters

// What parsing decided; the values are the program's exit statuses.
enum class parse_status : int {
    go_on = 0,  // capture with the settings
    help = -1,  // -h, an unknown option, a missing argument or no -c: show the help
    error = 1,  // a value refused with a message
};

struct command_line_settings {
    parse_status status = parse_status::go_on;
    const char* program = "tandem_recorder";  // invocation name, for the help
    bool background = false;  // a leading "--bg": tracking frames also in the background
    std::string prefix = "array";  // at most max_prefix_chars
    int counts_given = 0;  // number of -c options
};

// Parses the command line into the program-wide state: resets cap_cnt,
// lflag, mc_group and mc_port to their initial values, then sets them from
// the options. Prints what -g, -p and -o set and why a value is refused; the
// caller shows the help. Main thread only (getopt's state is process-wide);
// getopt may reorder argv.
command_line_settings parse_command_line(int argc, char** argv);

// Prints the usage text with the invocation name.
void help(const char* program);

}  // namespace recorder
