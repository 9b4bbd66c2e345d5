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

// Everything the command line sets; run (capture_driver) gives the
// program-wide state its values from here, in one place.
struct command_line_settings {
    parse_status status = parse_status::go_on;
    const char* program = "tandem_recorder";  // invocation name, for the help
    bool background = false;  // a leading "--bg": tracking frames also in the background
    std::string prefix = "array";  // at most max_prefix_chars
    int counts_given = 0;  // number of -c options
    int counts[4] = {0, 0, 0, 0};  // quotas none, left, right, both (cap_cnt)
    bool tracking = false;  // -l (lflag)
    std::string group = default_multicast_group;  // -g (mc_group), at most max_group_chars
    int port = default_multicast_port;  // -p (mc_port)
};

// Parses the command line. Prints what -g, -p and -o set and why a value is
// refused; the caller shows the help. Changes no program-wide state. Main
// thread only (getopt's state is process-wide); getopt may reorder argv.
command_line_settings parse_command_line(int argc, char** argv);

// Prints the usage text with the invocation name.
void help(const char* program);

}  // namespace recorder
