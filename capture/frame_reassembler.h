// Reassembly of the array's frames from datagrams (the receiver thread's
// step per datagram): checks each datagram, places its payload into the
// frame being filled at its payload_offset, and says when that frame has
// every byte exactly once. Counts what it refuses and the frames lost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_coverage.h"

class frame_reassembler {
public:
    // What arrived since the last completed frame (or the start), for the
    // receiver's stall warning.
    struct arrivals {
        uint64_t datagrams = 0, other_length = 0, other_type = 0, malformed = 0, repeated = 0, incomplete = 0;
    };

    // Set-up: frames of `frame_len` bytes; counts and state start afresh.
    void reset(uint32_t frame_len);

    // One datagram of `length` bytes. Its payload goes into `frame` (the
    // frame being filled, in slot `slot`, named in the "Error in capture of
    // gid" line when a frame is left incomplete). True when that frame is now
    // complete: completed_gid() is its gid, and skipped already counts the
    // frames lost before it. Receiver thread only.
    bool take(const unsigned char* bytes, std::size_t length, unsigned char* frame, int slot);

    uint32_t completed_gid() const { return last_gid_; }
    const arrivals& since_progress() const { return since_progress_; }

    // Counts; written by the receiver thread, read after it has ended.
    int skipped = 0;                  // frames lost between completed frames (gid gaps)
    uint64_t incomplete_frames = 0;   // frames left incomplete ("Error in capture of gid")
    uint64_t dropped_datagrams = 0;   // malformed datagrams refused
    uint64_t repeated_datagrams = 0;  // datagrams overlapping bytes already received for their frame

private:
    uint32_t frame_len_ = 0;
    bool first_ = true;
    uint64_t sum_ = 0;        // payload bytes of the current gid, each byte counted once
    byte_coverage coverage_;  // bytes of the current gid received so far
    uint32_t prev_gid_ = 0;
    bool have_last_ = false;
    uint32_t last_gid_ = 0;
    arrivals since_progress_;
};
