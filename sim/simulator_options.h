// array_simulator's command line and its settings: the scene, the recording
// pair, and the live mode (datagrams to a multicast group, hand tracking).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "array_simulation.h"
#include "datagram_sender.h"
#include "rig_faults.h"

constexpr uint32_t simulator_max_frames = 1000000;
constexpr uint32_t simulator_max_frame_words = 1u << 24;
constexpr uint32_t simulator_default_frames = 40;

extern const char* const simulator_usage_text;

struct simulator_options {
    std::string prefix = "example";
    uint32_t frames = simulator_default_frames;
    simulation_settings sim;
    std::vector<reflector> points;
    int hand_class = -1;  // -1: cycle (or none with -p)
    std::string geometry;
    bool help = false;
    bool prefix_given = false;
    bool live = false;
    stream_settings stream;
    int passes = 1;
    bool tracking = false;       // -L, -T: serve the hand-tracking service
    std::string tracking_socket;  // -T; empty: tracking_socket_path()
    double tracking_rate = 110.0;
    unsigned tracking_socket_mode = 0600;  // -A
    rig_faults faults;  // -D; the microphones' are also in sim.microphone_faults
    uint32_t motion_seed = 0;  // -M; 0: the example's path
    bool varied = false;       // -V: classes, sideways motion and levels drawn from -M
    bool fixed_noise = false;  // -N: a varied recording keeps -n's noise
    bool tracking_clock_ids = false;  // -x tracking-clock
};

// Frames by which the tracker's records lag the array's frames: the lag at the
// array's chirp rate (4.8 MHz / words per frame).
double tracker_lag_frames(const simulator_options& o);

// Prints "array_simulator: <what>" and the hint to -h on standard error and
// ends the run (fatal_exit 1): for options and values refused.
[[noreturn]] void simulator_refuse(const std::string& what);

// The same without the hint: for what the options cannot mend (a folder that
// does not exist, a socket in use, a full disk).
[[noreturn]] void simulator_fail(const std::string& what);

// Reads the options with getopt (restarting its scan); a bad option or value
// ends the run through simulator_refuse.
simulator_options parse_simulator_options(int argc, char** argv);
