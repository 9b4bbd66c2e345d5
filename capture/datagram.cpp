/*
 * Judges received bytes before they are used as frame data and gives each verdict a readable text.
 * One check learns the frame length from a datagram's header, the other tests a datagram against a
 * length already known. Both confirm that all 40 header bytes are there before reading a word, and
 * neither keeps state or reads the payload.
 */
#include "datagram.h"

const char* verdict_text(datagram_verdict v)
{
    switch (v) {
    case datagram_verdict::accept: return "accepted";
    case datagram_verdict::other_type: return "not frame data";
    case datagram_verdict::too_short: return "shorter than its 40-byte header";
    case datagram_verdict::length_mismatch: return "announces another frame length";
    case datagram_verdict::outside_frame: return "payload outside the frame";
    }
    return "?";
}

datagram_check check_datagram(const unsigned char* bytes, std::size_t length, uint32_t frame_len)
{
    datagram_check c;
    // The result starts out as too_short, so nothing needs setting here.
    if (length < datagram_header_bytes) return c;
    // Filled before the type test so that an other_type result carries it too.
    c.gid = datagram_word(bytes, gid_at);
    if (datagram_word(bytes, packet_type_at) != frame_data_packet_type) {
        c.verdict = datagram_verdict::other_type;
        return c;
    }
    // Widening one factor makes the product 64-bit; in 32 bits 65536 x 65536 would wrap to 0.
    const uint64_t announced =
        uint64_t(datagram_word(bytes, len_factor_a_at)) * datagram_word(bytes, len_factor_b_at);
    if (announced != frame_len) {
        c.verdict = datagram_verdict::length_mismatch;
        return c;
    }
    const uint64_t offset = datagram_word(bytes, payload_offset_at);
    // Cannot go below zero, as shorter datagrams have already returned.
    const uint64_t payload = length - datagram_header_bytes;
    // A payload may end exactly at the frame's end: with a frame of 4096 bytes and offset 3072,
    // 1024 bytes pass and 1025 do not.
    if (offset + payload > frame_len) {
        c.verdict = datagram_verdict::outside_frame;
        return c;
    }
    c.verdict = datagram_verdict::accept;
    c.payload_offset = uint32_t(offset);
    c.payload_bytes = uint32_t(payload);
    return c;
}

const char* frame_size_text(frame_size_verdict v)
{
    switch (v) {
    case frame_size_verdict::accept: return "accepted";
    case frame_size_verdict::too_short: return "shorter than its 40-byte header";
    case frame_size_verdict::other_type: return "is not frame data";
    case frame_size_verdict::zero: return "announces an empty frame";
    case frame_size_verdict::not_words: return "announces a frame that is not whole 4-byte words";
    case frame_size_verdict::too_large: return "announces a frame over 64 MiB";
    }
    return "?";
}

frame_size_check check_first_datagram(const unsigned char* bytes, std::size_t length)
{
    frame_size_check c;
    if (length < datagram_header_bytes) return c;
    // Length and start offset are filled before the verdict, so a refused header still shows what
    // it announced.
    c.frame_len = uint64_t(datagram_word(bytes, len_factor_a_at)) * datagram_word(bytes, len_factor_b_at);
    c.start_offset = datagram_word(bytes, start_offset_at);
    // The first failing test names the reason. Zero needs its own test, since it is a multiple of
    // 4 and under the limit and would otherwise be accepted.
    if (datagram_word(bytes, packet_type_at) != frame_data_packet_type) c.verdict = frame_size_verdict::other_type;
    else if (c.frame_len == 0) c.verdict = frame_size_verdict::zero;
    else if (c.frame_len % 4 != 0) c.verdict = frame_size_verdict::not_words;
    else if (c.frame_len > max_frame_bytes) c.verdict = frame_size_verdict::too_large;
    else c.verdict = frame_size_verdict::accept;
    return c;
}
