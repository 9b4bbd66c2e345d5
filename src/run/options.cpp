/*
 * Turns the command line into run_options, or into a result that says why there is no run. The
 * long options are taken out of a copy of the words first, because getopt then scans only short
 * ones. Each step writes straight into the options, and combinations are checked only when all
 * words are read, so the order on the command line does not matter. A refusal prints its own
 * message, whereas help and a missing grid are left to the caller.
 */
#include "run/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "program_version.h"

namespace {

// Base-10 leading digits like strtol, 0 when there are none, clamped to int.
int to_int(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

bool fits(const std::string& name, std::size_t limit, const char* what)
{
    if (name.size() <= limit) return true;
    std::printf("ERROR: %s is %zu characters long, at most %zu are supported\n", what, name.size(),
                limit);
    return false;
}

// Takes "--live" and its address out of the words, so that getopt sees only
// the short options; false when an address is malformed.
bool take_live_option(std::vector<char*>& words, run_options& options)
{
    bool good = true;
    for (std::size_t i = 1; i < words.size();) {
        const std::string word = words[i];
        // As with getopt, "--" ends the options, so later words stay untouched.
        if (word == "--") break;
        if (word != "--live" && word.rfind("--live=", 0) != 0) {
            ++i;
            continue;
        }
        options.live = true;
        std::size_t taken = 1;
        std::string address;
        if (word.size() > 6) {
            // "--live" has 6 characters and the "=" is the seventh, so the address begins at index
            // 7: "--live=:5000" gives ":5000".
            address = word.substr(7);
        } else if (i + 1 < words.size() && words[i + 1][0] != '-' && words[i + 1][0] != '\0') {
            // The next word is taken as the address only if it is not empty and does not start
            // with a dash, so "--live -e" leaves "-e" for getopt.
            address = words[i + 1];
            taken = 2;
        }
        // "--live=" with nothing after it still goes to the parser, which accepts it and keeps the
        // group and port already set. The parser is called before good is tested, so a second bad
        // address is reported too.
        if (!address.empty() || word.size() > 6)
            good = parse_live_address(address, options.live_group, options.live_port) && good;
        // The erase moves the following words down to index i, which is why i does not advance
        // here.
        words.erase(words.begin() + long(i), words.begin() + long(i + taken));
    }
    return good;
}

// Takes "--dataset-format", "--dataset-dtype" and "--dataset-filter" with their words out of the
// words; false (with a message) for a missing or unknown word.
bool take_dataset_options(std::vector<char*>& words, run_options& options)
{
    bool good = true;
    bool dtype_given = false, filter_given = false;
    for (std::size_t i = 1; i < words.size();) {
        const std::string word = words[i];
        if (word == "--") break;
        std::string name, value;
        std::size_t taken = 1;
        for (const char* option : {"--dataset-format", "--dataset-dtype", "--dataset-filter"}) {
            const std::string o = option;
            if (word == o && i + 1 < words.size()) {
                // The following word is taken whatever it looks like: "--dataset-dtype -e" uses up
                // "-e" and is refused as an unknown type.
                name = o, value = words[i + 1], taken = 2;
            } else if (word == o) {
                // The option is the last word and has no value; the empty value matches none of
                // the accepted words below and gets their message.
                name = o;
            } else if (word.rfind(o + "=", 0) == 0) {
                name = o, value = word.substr(o.size() + 1);
            }
        }
        if (name.empty()) {
            ++i;
            continue;
        }
        if (name == "--dataset-format") {
            if (value == "h5" || value == "folder") {
                options.dataset_h5 = value == "h5";
            } else {
                std::printf("ERROR: --dataset-format %s: expected folder (dataset/, the default) or h5 (dataset.h5)\n",
                            value.c_str());
                good = false;
            }
        } else if (name == "--dataset-filter") {
            filter_given = true;
            if (value == "deflate" || value == "lz4" || value == "zstd") {
                options.dataset_filter = value;
            } else {
                std::printf("ERROR: --dataset-filter %s: expected deflate (the default), lz4 or zstd\n",
                            value.c_str());
                good = false;
            }
        } else {
            dtype_given = true;
            if (value == "float32" || value == "float16" || value == "log8") {
                options.dataset_dtype = value;
            } else {
                std::printf("ERROR: --dataset-dtype %s: expected float32, float16 or log8\n", value.c_str());
                good = false;
            }
        }
        words.erase(words.begin() + long(i), words.begin() + long(i + taken));
    }
    // Checked after the loop, since --dataset-format may follow --dataset-dtype. Testing good
    // first avoids a second message after a bad word.
    if (good && dtype_given && !options.dataset_h5) {
        std::printf("ERROR: --dataset-dtype belongs to the HDF5 dataset (--dataset-format h5)\n");
        good = false;
    }
    // The filter needs both the h5 format and the log8 type, so either one missing refuses it.
    if (good && filter_given && (!options.dataset_h5 || options.dataset_dtype != "log8")) {
        std::printf("ERROR: --dataset-filter belongs to the log8 dataset file (--dataset-format h5 "
                    "--dataset-dtype log8)\n");
        good = false;
    }
    return good;
}

}  // namespace

bool parse_live_address(const std::string& text, std::string& group, int& port)
{
    const std::size_t colon = text.rfind(':');
    std::string group_text = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port_text = text.substr(colon + 1);
        char* end = nullptr;
        const long value = std::strtol(port_text.c_str(), &end, 10);
        // strtol stops at the first character that is not a digit, so "5000x" fails on the end
        // pointer and "70000" on the range. A number too large for long is clamped and fails on
        // the range as well.
        if (port_text.empty() || *end != '\0' || value < 1 || value > 65535) {
            std::printf("ERROR: --live %s: the port must be a number from 1 to 65535\n", text.c_str());
            return false;
        }
        // The port is stored before the group is checked, so after a false return the caller must
        // not use either output.
        port = int(value);
    }
    if (group_text.empty()) return true;  // ":PORT" keeps the group
    in_addr address{};
    // inet_pton gives the address in network byte order, while IN_MULTICAST expects host order,
    // hence the ntohl. The length is tested as well because the group has its own limit.
    if (group_text.size() > max_group_chars || inet_pton(AF_INET, group_text.c_str(), &address) != 1 ||
        !IN_MULTICAST(ntohl(address.s_addr))) {
        std::printf("ERROR: --live %s: the group must be a dotted IPv4 multicast address (224.0.0.0 to "
                    "239.255.255.255)\n",
                    text.c_str());
        return false;
    }
    group = group_text;
    return true;
}

parse_result parse_options(int argc, char** argv, run_options& options)
{
    // Help is looked for before anything is parsed, so it is answered even when other words are
    // malformed.
    if (asks_for_help(argc, argv)) return parse_result::help;
    std::vector<char*> words(argv, argv + argc);
    if (!take_live_option(words, options)) return parse_result::refused;
    if (!take_dataset_options(words, options)) return parse_result::refused;
    argc = int(words.size());
    // getopt expects the null pointer that ends a normal argv. argc is taken before it is added,
    // so the null is not counted as a word.
    words.push_back(nullptr);
    argv = words.data();

    bool bad = false;
    bool prefix_given = false;
    bool live_only_given = false;
    optind = 0;  // full restart of getopt's scan
    int opt;
    while ((opt = getopt(argc, argv, "i:v:ht:m:g:o:bales")) != -1) {
        switch (opt) {
        case 'a': options.hand_overlay = true; break;
        case 's': options.annotated_video = true; break;
        case 'l':
            options.live_tracking = true;
            // Only noted here; one check after the loop then covers both -l and -e.
            live_only_given = true;
            break;
        case 'e':
            options.live_export = true;
            live_only_given = true;
            break;
        case 'i':
            prefix_given = true;
            options.file_prefix = optarg;
            std::printf("Filename prefix: %s\n", optarg);
            break;
        // Text without digits becomes 0, while a negative level is turned into the help result
        // after the loop.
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
        default: bad = true; break;  // 'h' and unknown options
        }
    }
    // The order of these checks decides which result wins: a bad option gives help even when the
    // grid file is missing too.
    if (bad || options.verbosity < 0) return parse_result::help;
    if (!options.grid_config_given) return parse_result::grid_missing;
    if (options.live && prefix_given) {
        std::printf("ERROR: --live images the array's stream and reads no recording: leave out -i\n");
        return parse_result::refused;
    }
    if (!options.live && live_only_given) {
        std::printf("ERROR: -l and -e belong to the live view (--live)\n");
        return parse_result::refused;
    }
    // The chain stops at the first name that is too long, so one message is printed. The video
    // name counts only when -o gave one.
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
