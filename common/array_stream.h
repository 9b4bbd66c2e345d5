// The array's stream: where it is sent by default, and the frame sizes the
// programs accept.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* default_multicast_group = "239.0.0.1";
constexpr int default_multicast_port = 6001;
constexpr std::size_t max_group_chars = 49;  // dotted group text, as the receiver holds it

// The array's frame: 51,700 PDM words of 4 bytes.
constexpr uint32_t array_frame_words = 51700;
// The longest frame echo_imager reads: 2048 samples per channel after the
// decimator's first 20 (x 25).
constexpr uint32_t max_frame_words = 51724;
// The largest frame the receiver accepts from the first datagram: its ring
// holds at least three.
constexpr uint64_t max_frame_bytes = 64ull << 20;
