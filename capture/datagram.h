// The array's frame datagrams: a 40-byte header of little-endian u32 words,
// then payload bytes of one frame. These checks are pure functions of the
// bytes, so the receiver trusts nothing that came over the network.
#pragma once

#include <cstddef>
#include <cstdint>

#include "array_stream.h"

constexpr std::size_t datagram_header_bytes = 40;
constexpr std::size_t max_datagram_bytes = 65535;
constexpr uint32_t frame_data_packet_type = 2;

// Byte offsets of the header words the receiver reads.
constexpr std::size_t gid_at = 0;
constexpr std::size_t packet_type_at = 4;
constexpr std::size_t len_factor_a_at = 8;
constexpr std::size_t len_factor_b_at = 12;
constexpr std::size_t payload_offset_at = 24;
constexpr std::size_t start_offset_at = 36;


inline uint32_t datagram_word(const unsigned char* bytes, std::size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

enum class datagram_verdict {
    accept,            // frame data that fits the frame: copy payload_bytes to payload_offset
    other_type,        // a whole header of another packet_type: not stored, its gid still counts
    too_short,         // fewer than 40 bytes: dropped
    length_mismatch,   // len_factor_a x len_factor_b is not the frame length: dropped
    outside_frame,     // payload_offset + payload bytes beyond the frame: dropped
};

// Human-readable reason, for messages and tests.
const char* verdict_text(datagram_verdict v);

struct datagram_check {
    datagram_verdict verdict = datagram_verdict::too_short;
    uint32_t gid = 0;             // valid unless too_short
    uint32_t payload_offset = 0;  // byte in the frame; valid for accept
    uint32_t payload_bytes = 0;   // datagram length - 40; valid for accept
};

// Checks one datagram of `length` bytes against the learned frame length
// (bytes). All arithmetic on header words is 64-bit: no product or sum wraps.
datagram_check check_datagram(const unsigned char* bytes, std::size_t length, uint32_t frame_len);

enum class frame_size_verdict {
    accept,
    too_short,      // fewer than 40 bytes
    other_type,     // not a frame-data datagram (packet_type 2)
    zero,           // announces an empty frame
    not_words,      // not a whole number of 4-byte PDM words
    too_large,      // over max_frame_bytes
};

const char* frame_size_text(frame_size_verdict v);

struct frame_size_check {
    frame_size_verdict verdict = frame_size_verdict::too_short;
    uint64_t frame_len = 0;     // len_factor_a x len_factor_b, 64-bit
    uint32_t start_offset = 0;  // header word at byte 36
};

// Checks whether a datagram can size the ring: a whole header of frame data
// announcing a frame of whole words, at most max_frame_bytes.
frame_size_check check_first_datagram(const unsigned char* bytes, std::size_t length);
