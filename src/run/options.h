// echo_imager's command line ("i:v:ht:m:g:o:b", and "a", "s", the live view's
// "--live [GROUP[:PORT]]" with "l" and "e") and its run settings.
#pragma once

#include <string>

#include "array_stream.h"

struct run_options {
    std::string file_prefix = "array";  // -i; "_data.raw" / "_leap.txt" appended
    std::string grid_config_file;        // -g, required
    bool grid_config_given = false;
    std::string video_file_name;         // -o
    bool video_output = false;
    std::string geometry_file;           // -m
    bool geometry_given = false;
    int verbosity = 0;                   // -v: 0 none, 1 preview, 2+ preview and 3D view
    int requested_workers = 1;           // -t
    bool use_bp1 = false;                // -b: elliptic high-pass instead of the 35-45 kHz band-pass
    bool hand_overlay = false;           // -a: the hands' palms and wrists drawn on the preview
    bool annotated_video = false;        // -s: the window's colour bar, scales and legends in the video too

    // Live view (--live [GROUP[:PORT]] instead of -i): frames from the array's stream.
    bool live = false;
    std::string live_group = default_multicast_group;  // dotted IPv4 multicast group, at most max_group_chars
    int live_port = default_multicast_port;
    bool live_tracking = false;  // -l: hand records from the hand-tracking service
    bool live_export = false;    // -e: the imaged frames (with their gid) exported to dataset/

    // --dataset-format folder|h5, --dataset-dtype float32|float16|log8: the
    // dataset as the folder dataset/ (default) or as the one file dataset.h5.
    bool dataset_h5 = false;
    std::string dataset_dtype = "float32";
    // --dataset-filter deflate|lz4|zstd: the compression of log8 volumes.
    std::string dataset_filter = "deflate";
};

// "GROUP", "GROUP:PORT" or ":PORT" into group and port; false (with a
// message) when the group is not a dotted IPv4 multicast address or the port
// is not 1 to 65535.
bool parse_live_address(const std::string& text, std::string& group, int& port);

// Longest names the run's 256-byte name buffers hold with their terminator.
constexpr std::size_t max_prefix_length = 246;  // leaves room for "_data.raw"
constexpr std::size_t max_name_length = 255;

enum class parse_result {
    run,      // options are good
    help,     // bad command line: print the help text, status 255
    grid_missing,  // otherwise good but without -g: the help text, then that -g is required; status 255
    refused,  // a name too long for its buffer: message printed, status 255
};

// Reads the options with getopt (restarting its scan), printing
// "Filename prefix: %s\n" for every -i as it is read. "--live" (with an
// optional address as the next word, or "--live=ADDRESS") may stand anywhere;
// -l and -e are refused without it, -i with it. "--dataset-format WORD" and
// "--dataset-dtype WORD" (or "--name=WORD") may stand anywhere too.
parse_result parse_options(int argc, char** argv, run_options& options);

// The help text with the program name in place of %s.
void help(const char* program_name);
