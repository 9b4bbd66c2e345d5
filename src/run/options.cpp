/*
 * Turns the command line into run_options and decides whether the run may begin. The scan reads
 * the options first and only notes a bad one; the checks follow in a fixed order: bad command
 * line, missing grid file, names too long. The first check that fails decides the result.
 */
#include "run/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Base-10 leading digits like strtol, 0 when there are none, clamped to int.
int to_int(const char* text)
{
    // strtol stops at its own limits for longer numbers, so those still reach the clamps below.
    // With a 64-bit long, "3000000000" becomes 2147483647; "abc" becomes 0.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

bool fits(const std::string& name, std::size_t limit, const char* what)
{
    // The limit leaves out the terminator: a name of exactly limit characters passes.
    if (name.size() <= limit) return true;
    std::printf("ERROR: %s is %zu characters long, at most %zu are supported\n", what, name.size(),
                limit);
    return false;
}

}  // namespace

parse_result parse_options(int argc, char** argv, run_options& options)
{
    bool bad = false;
    // With glibc, 0 instead of 1 also resets the position inside grouped letters such as "-bh", so
    // a second call starts afresh.
    optind = 0;  // full restart of getopt's scan
    int opt;
    // A colon marks a letter that takes an argument. When an option is repeated, its last value
    // stays.
    while ((opt = getopt(argc, argv, "i:v:ht:m:g:o:b")) != -1) {
        switch (opt) {
        case 'i':
            options.file_prefix = optarg;
            std::printf("Filename prefix: %s\n", optarg);
            break;
        case 'v': options.verbosity = to_int(optarg); break;
        case 'g':
            options.grid_config_file = optarg;
            options.grid_config_given = true;
            break;
        case 'o':
            options.video_file_name = optarg;
            options.video_output = true;
            break;
        case 't': options.requested_workers = to_int(optarg); break;
        case 'm':
            options.geometry_file = optarg;
            options.geometry_given = true;
            break;
        case 'b': options.use_bp1 = true; break;
        // getopt returns '?' for an unknown option and for a missing argument. The scan goes on
        // afterwards, so a later -i still prints its prefix.
        default: bad = true; break;  // 'h' and unknown options
        }
    }
    // "-v -1" arrives here as verbosity -1, because getopt takes the next word as the argument
    // even with a leading dash.
    if (bad || options.verbosity < 0) return parse_result::help;
    if (!options.grid_config_given) return parse_result::grid_missing;
    // The chain stops at the first name that is too long, so at most one error is printed. The
    // video name counts only when -o was given.
    bool names_fit = fits(options.file_prefix, max_prefix_length, "the file name prefix") &&
                     fits(options.grid_config_file, max_name_length, "the grid configuration file name") &&
                     (!options.video_output ||
                      fits(options.video_file_name, max_name_length, "the video file name"));
    return names_fit ? parse_result::run : parse_result::refused;
}

void help(const char* program_name)
{
    std::printf("Usage: %s [-i file_name_prefix -v verbosity_level -g grid_config_file -o video_file_name "
                "-t threads -m mic_array_CSV_file -h]\n",
                program_name);
    std::printf("  -i file_name_prefix \t\t- filename prefix for input RAW array data and leap data "
                "(default value:\"array\"\n");
    std::printf("  -v verbosity_level\t\t- set verbosity level, 0 - nothing, 1 - 2d preview, 2 - 3d "
                "visualization (stops every iteration)\n");
    std::printf("  -g grid_config_file\t\t- file with beamformer grid configuration\n");
    std::printf("  -o video_file_name\t\t- output video to filename\n");
    std::printf("  -t threads        \t\t- use specified number of threads to process data\n");
    std::printf("  -m mic_array.csv   \t\t- CSV file with mic coordinates\n");
    std::printf("  -b                        - activate narrow bandpass filter to filter out 40kHz only, "
                "if not used bandpass 35-45kHz is used\n");
    std::printf("  -h          \t\t\t\t- this Help\n");
}
