// The frames the imager can take: PDM words of 4 bytes, at most the channel
// tables' length, long enough to leave a sample after the discards; and the
// depth a frame's samples reach. The same rules for a recording's header and
// for the array's live stream.
#pragma once

#include <chrono>

#include <string>

#include "recording_header.h"
#include "signal/data_processing.h"

class frame_volume;

// Least frame length, in words, that leaves a sample after the decimator's
// and the band-pass stage's discards for this start offset.
unsigned long long shortest_useful_frame(const data_processing& dp, unsigned int start_offset);

// Refuses a header whose frames the reader cannot place, the channel tables
// cannot hold or that give the beamformer nothing; prints why, naming `name`.
bool header_is_usable(const recording_header& header, const std::string& name, const data_processing& dp);

// The depth cut after a frame: when its beamforming found reads beyond the
// frame's samples from depth y_limit on, says so ("ERROR: dmas_cf out of
// range, limiting to <y_limit> y_steps"), waits `pause` (the recording's
// run, so that the line can be read) and lowers the grid's depth for the
// frames that follow. True when the depth was lowered.
bool apply_depth_cut(frame_volume& volume, int y_limit, std::chrono::milliseconds pause);
