// tandem_recorder's driver: the recording pair, the capture
// loop with its per-class quotas, and the receiver's frame hook cap_fn.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "command_line.h"
#include "mc_joint_capture.h"
#include "recording_header.h"
#include "stop_flag.h"

namespace recorder {

// Remaining quota per class none, left, right, both. Written by the main
// thread only; cap_fn reads it on the receiver thread for its progress line.
extern std::atomic<int> cap_cnt[4];
extern int lflag;  // 1 with -l; set by set_program_state, then read-only
extern std::FILE* f_data;  // <prefix>_data.raw; main thread only
extern std::FILE* f_leap;  // <prefix>_leap.txt (-l); main thread only
extern recording_header params_raw;  // written once, at the first frame taken
extern char mc_group[max_group_chars + 1];
extern int mc_port;

// Gives cap_cnt, lflag, mc_group and mc_port their values from the command
// line (run does, before anything reads them). Main thread only.
void set_program_state(const command_line_settings& settings);

// The sum of the four quotas modulo 2^32, as the "number of data
// requested" line prints it.
uint32_t quota_sum();

// The most frames a recording can announce: echo_imager reads no more.
constexpr uint32_t max_announced_frames = 2147483647;

// The frame_count the header announces until the capture ends (when it is
// set to the frames written): the quotas' sum, or max_announced_frames when
// a quota is negative (capture until Ctrl-C). False when the sum is larger
// than max_announced_frames.
bool announced_frame_count(uint32_t& count);

// The receiver's hook, on the receiver thread at every completed frame.
void cap_fn(capture_raw_multicast_data* receiver);

// The whole program: 0 at a normal end, -1 after the help, 1 after an error.
int run(int argc, char** argv);

}  // namespace recorder
