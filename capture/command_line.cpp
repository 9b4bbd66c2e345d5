/*
 * Turns the argument list into one settings value and prints the usage text. A refused value
 * prints its reason and returns at once with status error, while an unknown option only sets a
 * flag and lets the scan go on. Settings accepted before a refusal stay in the returned value, so
 * the caller must look at status before it uses them.
 */
#include "command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program_version.h"

namespace recorder {

command_line_settings parse_command_line(int argc, char** argv)
{
    command_line_settings s;
    if (argc > 0 && argv[0] != nullptr) s.program = argv[0];

    // A leading "--bg" is no option: parsing starts after it.
    s.background = argc > 1 && std::strcmp(argv[1], "--bg") == 0;
    // Moves the list on by one so that "--bg" takes the place of argv[0], which getopt skips. For
    // {prog, --bg, -c, 5} getopt sees three entries and starts at -c.
    const int shift = s.background ? 1 : 0;
    // Settled before the scan, so no message about a value comes ahead of the help.
    if (asks_for_help(argc, argv)) {
        s.status = parse_status::help;
        return s;
    }
    bool rejected = false;
    optind = 0;  // start afresh (argv[0] of the shifted list is not parsed)
    int c;
    // An h found here has no case of its own and ends in default, as getopt's '?' does. Operands
    // that are no options are ignored.
    while ((c = getopt(argc - shift, argv + shift, "g:p:ho:c:l")) != -1) {
        switch (c) {
        case 'c': {
            // As atoi would, text that is no number counts 0; a count beyond
            // the range of a quota is refused rather than wrapped.
            errno = 0;
            // The wide type lets 3000000000 be compared with INT_MAX before the cast to int.
            // "12abc" counts 12. A negative count passes, and announced_frame_count takes it as
            // capture until Ctrl-C.
            const long long count = std::strtoll(optarg, nullptr, 10);
            if (errno == ERANGE || count < INT_MIN || count > INT_MAX) {
                std::printf("Count %s is out of range (%d to %d)\n", optarg, INT_MIN, INT_MAX);
                s.status = parse_status::error;
                return s;
            }
            // A fifth or later -c overwrites the last quota: 1, 2, 3, 4, 5 leaves 1, 2, 3, 5, with
            // counts_given at 5.
            s.counts[s.counts_given < 4 ? s.counts_given : 3] = int(count);
            ++s.counts_given;
            break;
        }
        case 'g':
            // set_program_state copies the group into a buffer of max_group_chars + 1, which would
            // cut longer text.
            if (std::strlen(optarg) > max_group_chars) {
                std::printf("MultiCast Group text is longer than %zu characters: %s\n", max_group_chars, optarg);
                s.status = parse_status::error;
                return s;
            }
            // Read as the receiver reads it (inet_addr), so that every group it
            // could join passes; an address outside 224.0.0.0/4 is no group.
            if (in_addr address{}; inet_aton(optarg, &address) == 0 || !IN_MULTICAST(ntohl(address.s_addr))) {
                std::printf("MultiCast Group %s is not a multicast group: give a dotted IPv4 address in "
                            "224.0.0.0/4 (224.0.0.0 to 239.255.255.255)\n",
                            optarg);
                s.status = parse_status::error;
                return s;
            }
            s.group = optarg;
            std::printf("MultiCast Group: %s\n", s.group.c_str());
            break;
        case 'p': {
            char* end = nullptr;
            errno = 0;
            const long port = std::strtol(optarg, &end, 10);
            // Stricter than -c: empty text leaves end at optarg, and "5000x" stops at the x, so
            // both are refused.
            if (end == optarg || *end != '\0' || errno == ERANGE || port < 1 || port > 65535) {
                std::printf("MultiCast Port must be a number from 1 to 65535, not '%s'\n", optarg);
                s.status = parse_status::error;
                return s;
            }
            s.port = int(port);
            std::printf("MultiCast Port: %d\n", s.port);
            break;
        }
        case 'o':
            if (std::strlen(optarg) > max_prefix_chars) {
                std::printf("File name prefix is longer than %zu characters\n", max_prefix_chars);
                s.status = parse_status::error;
                return s;
            }
            s.prefix = optarg;
            std::printf("File name prefix: %s\n", s.prefix.c_str());
            break;
        case 'l': s.tracking = true; break;
        // No return here: a bad value further on still gets its message and turns the result into
        // error.
        default: rejected = true; break;
        }
    }
    // "-c 0" counts as given, so only a command line without any -c ends in the help here.
    if (rejected || s.counts_given == 0) s.status = parse_status::help;
    return s;
}

void help(const char* program)
{
    std::printf("Usage: %s -c count [-o FileName] [-g MCGroup] [-p MCPort]\n", program);
    std::printf("  -c count          - number od chirps to capture\n");
    std::printf("  -o FileNamePrefix - Use Filename (default 'mic.raw')\n");
    std::printf("  -g MCGroup        - MultiCast Group, default is %s\n", default_multicast_group);
    std::printf("  -p MCPort         - MultiCast Port, default is %d\n", default_multicast_port);
    std::printf("  -l \t\t\t\t- Capture from leap\n");
    std::printf("  -h                - This Help\n");
    std::printf("\n\n Exaple:\n");
    std::printf("\t tandem_recorder -c 1000 -o array -l                               -captures 1000 samples of none stores leap data and output filename prefix is array\n");
    std::printf("\t tandem_recorder -c 1000 -c 1000 -c 1000 -c 1000 -o array -l       -captures 1000 samples of each type, stores also leap data and output filename prefix is array\n");
    std::printf("\t tandem_recorder -c 0 -c 20000 -o array -l                         -captures 20000 samples of type 'left', stores also leap data and output filename prefix is array\n");
}

}  // namespace recorder
