// echo_imager's option parser on any command line (words separated by NUL
// bytes), and the help text.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "run/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz_support::command_line line("echo_imager", data, size);
    run_options options;
    switch (parse_options(line.argc(), line.argv.data(), options)) {
    case parse_result::help:
    case parse_result::grid_missing: help(line.argv[0]); break;
    case parse_result::refused: break;
    case parse_result::run:
        // What set-up relies on.
        if (!options.grid_config_given || options.verbosity < 0 ||
            options.file_prefix.size() > max_prefix_length ||
            options.grid_config_file.size() > max_name_length)
            __builtin_trap();
        break;
    }
    return 0;
}
