// Stamps that let a long capture be checked against what was sent without
// keeping it: array frames carry their number in the stream and the time they
// went out, tracking frames carry the time as their id. Times are the
// system's monotonic clock in units of 100 us, cut to 32 bits (they wrap
// after 119 hours), so that two processes on one machine compare them.
#pragma once

#include <cstdint>

constexpr double stamp_ticks_per_s = 10000.0;

// The monotonic clock now, in stamp ticks (low 32 bits are what is stored).
uint64_t stamp_ticks_now();

// Word 0 of a stamped frame: its number in the stream, from 0; word 1: the
// time it was sent. The other words are the frame's own.
constexpr uint32_t stamp_words = 2;
void stamp_frame(unsigned char* frame, uint32_t frame_bytes, uint32_t number, uint32_t ticks);
