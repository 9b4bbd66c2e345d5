/*
 * Encodes and decodes the hand-tracking messages and picks the socket's path. Decoding checks the
 * header, then gives a reader bounded to the payload to the frame or device parser; the first
 * broken rule ends it with that rule's error. Encoding builds the payload first, because the
 * header carries its length, and then puts the header in front. Integers are taken apart and put
 * together by shifts, so the host's byte order does not matter.
 */
#include "tracking_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Little-endian fields read from a bounded byte range; every read checks
// that its bytes are there.
class field_reader {
public:
    field_reader(const uint8_t* data, std::size_t size) : at_(data), left_(size) {}

    bool u32(uint32_t& v)
    {
        if (left_ < 4) return false;
        v = uint32_t(at_[0]) | uint32_t(at_[1]) << 8 | uint32_t(at_[2]) << 16 | uint32_t(at_[3]) << 24;
        skip(4);
        return true;
    }
    bool u64(uint64_t& v)
    {
        uint32_t lo, hi;
        // Asking for all 8 bytes first means neither half can fail: lo and hi are both set, and a
        // short range is left unconsumed.
        if (left_ < 8) return false;
        u32(lo);
        u32(hi);
        v = uint64_t(hi) << 32 | lo;
        return true;
    }
    bool f32(float& v)
    {
        uint32_t bits;
        if (!u32(bits)) return false;
        v = std::bit_cast<float>(bits);
        return true;
    }
    bool bytes(std::size_t n, const uint8_t*& start)
    {
        // Compares n with the count left and forms no pointer from it, so even a huge n cannot
        // overflow.
        if (left_ < n) return false;
        // Points into the caller's message, with no copy, and is valid only as long as those bytes
        // are.
        start = at_;
        skip(n);
        return true;
    }
    std::size_t left() const { return left_; }

private:
    // Callers have checked that n is at most left_; otherwise left_ would wrap to a huge count and
    // later checks would pass.
    void skip(std::size_t n)
    {
        at_ += n;
        left_ -= n;
    }
    const uint8_t* at_;
    std::size_t left_;
};

// Appends little-endian fields to a vector it only refers to, so the vector must outlive it. It
// keeps no position of its own, so the owner may append bytes directly between calls.
class field_writer {
public:
    explicit field_writer(std::vector<uint8_t>& out) : out_(out) {}
    void u16(uint16_t v)
    {
        out_.push_back(uint8_t(v));
        out_.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        // Lowest byte first: 0x4B525448 goes out as 48 54 52 4B, the text "HTRK".
        for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
    void xyz(const float (&v)[3])
    {
        for (float c : v) f32(c);
    }

private:
    std::vector<uint8_t>& out_;
};

// Smallest hand block: id, handedness, 9 floats, finger count, no tips.
constexpr std::size_t hand_fixed_bytes = 4 + 4 + 36 + 4;

// x, y, z into v[3].
tracking_decode_error read_position(field_reader& in, float* v)
{
    for (int i = 0; i < 3; ++i) {
        float& c = v[i];
        if (!in.f32(c)) return tracking_decode_error::truncated;
        // The finite test is needed beside the limit because a NaN compares false with everything.
        // Exactly 100000 mm in either direction still passes.
        if (!std::isfinite(c) || std::fabs(c) > tracking_max_coordinate_mm)
            return tracking_decode_error::bad_position;
    }
    return tracking_decode_error::none;
}

tracking_decode_error read_hand(field_reader& in, tracking_hand& hand)
{
    using E = tracking_decode_error;
    uint32_t handedness;
    if (!in.u32(hand.id) || !in.u32(handedness)) return E::truncated;
    if (hand.id == 0) return E::hand_id_zero;
    if (handedness > 1) return E::bad_handedness;
    hand.left = handedness == 1;
    for (float* v : {hand.elbow, hand.wrist, hand.palm})
        if (E e = read_position(in, v); e != E::none) return e;
    if (!in.u32(hand.finger_count)) return E::truncated;
    // Must come before the loop, because the count bounds the index into tips: a count of 6 would
    // write past the fifth tip.
    if (hand.finger_count > uint32_t(tracking_max_fingers)) return E::too_many_fingers;
    for (uint32_t k = 0; k < hand.finger_count; ++k)
        if (E e = read_position(in, hand.tips[k]); e != E::none) return e;
    // Clears the unused tips, so a message object used again does not show tips from an earlier
    // hand.
    for (uint32_t k = hand.finger_count; k < uint32_t(tracking_max_fingers); ++k)
        for (float& c : hand.tips[k]) c = 0.0f;
    return E::none;
}

tracking_decode_error read_frame(field_reader& in, tracking_frame& frame)
{
    using E = tracking_decode_error;
    if (!in.u64(frame.id) || !in.u32(frame.hand_count)) return E::truncated;
    if (frame.id == 0) return E::frame_id_zero;
    // Bounds the index into hands below. Entries from hand_count on are not cleared and keep what
    // the object held before, so readers must stop at hand_count.
    if (frame.hand_count > uint32_t(tracking_max_hands)) return E::too_many_hands;
    for (uint32_t h = 0; h < frame.hand_count; ++h) {
        // The payload ends where a further hand would begin: fewer hands than counted.
        if (in.left() == 0) return E::hand_count_mismatch;
        if (E e = read_hand(in, frame.hands[h]); e != E::none) return e;
    }
    // Whole hands beyond the count.
    if (in.left() >= hand_fixed_bytes) return E::hand_count_mismatch;
    // Here 1 to 47 bytes are left, too few for even a hand without tips (48).
    if (in.left() != 0) return E::trailing_bytes;
    return E::none;
}

bool printable_ascii(const uint8_t* text, std::size_t n)
{
    // The bytes are unsigned, so those from 0x80 up fail the upper bound. An empty text passes.
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] < 0x20 || text[i] > 0x7e) return false;
    return true;
}

tracking_decode_error read_devices(field_reader& in, std::vector<tracking_device>& devices)
{
    using E = tracking_decode_error;
    uint32_t count;
    if (!in.u32(count)) return E::truncated;
    if (count > uint32_t(tracking_max_devices)) return E::too_many_devices;
    // The list may still hold an earlier message's devices, and the loop only appends.
    devices.clear();
    for (uint32_t d = 0; d < count; ++d) {
        uint32_t streaming, name_bytes;
        const uint8_t* name;
        if (!in.u32(streaming) || !in.u32(name_bytes)) return E::truncated;
        if (streaming > 1) return E::bad_streaming_flag;
        // Tested before the name's bytes are taken, so an overlong name is reported as such even
        // when the payload is also too short.
        if (name_bytes > uint32_t(tracking_max_name_bytes)) return E::bad_device_name;
        if (!in.bytes(name_bytes, name)) return E::truncated;
        if (!printable_ascii(name, name_bytes)) return E::bad_device_name;
        // Copies the name, because the pointer leads into the message's own bytes.
        devices.push_back({streaming == 1, std::string(reinterpret_cast<const char*>(name), name_bytes)});
    }
    if (in.left() != 0) return E::trailing_bytes;
    return E::none;
}

}  // namespace

const char* describe(tracking_decode_error error)
{
    using E = tracking_decode_error;
    // Without a default case, compilers can warn when a new error has no text here. Only a value
    // outside the enumeration reaches the return below.
    switch (error) {
    case E::none: return "no error";
    case E::truncated: return "truncated message";
    case E::bad_magic: return "not a hand-tracking message (bad magic)";
    case E::unsupported_version: return "unsupported protocol version";
    case E::unknown_type: return "unknown message type";
    case E::oversized: return "message larger than 4096 payload bytes";
    case E::trailing_bytes: return "bytes beyond the announced fields";
    case E::frame_id_zero: return "frame id 0";
    case E::too_many_hands: return "more than 8 hands";
    case E::hand_count_mismatch: return "hand count does not match the hands sent";
    case E::hand_id_zero: return "hand id 0";
    case E::bad_handedness: return "handedness neither 0 nor 1";
    case E::too_many_fingers: return "more than 5 fingers";
    case E::bad_position: return "position not finite or beyond 100 m";
    case E::too_many_devices: return "more than 8 devices";
    case E::bad_streaming_flag: return "streaming flag neither 0 nor 1";
    case E::bad_device_name: return "device name too long or not printable";
    }
    return "unknown error";
}

// The results of the reads are not tested because the reader is given exactly the 12 bytes they
// take.
tracking_header read_tracking_header(const uint8_t* data)
{
    field_reader in(data, tracking_header_bytes);
    tracking_header h;
    uint32_t version_and_type = 0;
    in.u32(h.magic);
    in.u32(version_and_type);
    in.u32(h.payload_bytes);
    // Version and type were read as one u32, with the version in the low half: bytes 01 00 02 00
    // give 0x00020001, so version 1 and type 2.
    h.version = uint16_t(version_and_type);
    h.type = uint16_t(version_and_type >> 16);
    return h;
}

tracking_decode_error decode_tracking_message(const uint8_t* data, std::size_t size,
                                              tracking_message& out)
{
    using E = tracking_decode_error;
    if (size < tracking_header_bytes) return E::truncated;
    const tracking_header h = read_tracking_header(data);
    if (h.magic != tracking_magic) return E::bad_magic;
    if (h.version != tracking_version) return E::unsupported_version;
    if (h.payload_bytes > tracking_max_payload_bytes) return E::oversized;
    // Cannot wrap, since size was checked to be at least the header's 12 bytes.
    const std::size_t payload = size - tracking_header_bytes;
    if (payload < h.payload_bytes) return E::truncated;
    if (payload > h.payload_bytes) return E::trailing_bytes;
    // The payload now has exactly the announced length, so for the parsers the reader's end is the
    // message's end.
    field_reader in(data + tracking_header_bytes, payload);
    switch (h.type) {
    case uint16_t(tracking_message_type::frame):
        out.type = tracking_message_type::frame;
        return read_frame(in, out.frame);
    case uint16_t(tracking_message_type::device_list):
        out.type = tracking_message_type::device_list;
        return read_devices(in, out.devices);
    default: return E::unknown_type;
    }
}

std::vector<uint8_t> tracking_message_bytes(uint16_t type, const std::vector<uint8_t>& payload,
                                            uint16_t version)
{
    std::vector<uint8_t> out;
    out.reserve(tracking_header_bytes + payload.size());
    field_writer w(out);
    w.u32(tracking_magic);
    w.u16(version);
    w.u16(type);
    w.u32(uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> encode_tracking_frame(const tracking_frame& frame)
{
    // Id and count take 12 bytes and a hand with five tips 108, so eight full hands make 12 + 864
    // = 876.
    std::vector<uint8_t> payload;
    field_writer w(payload);
    // The clamped count is both written and used for the loop, so the message's count matches its
    // hands. The finger count below works the same way.
    const uint32_t hands = std::min<uint32_t>(frame.hand_count, tracking_max_hands);
    w.u64(frame.id);
    w.u32(hands);
    for (uint32_t h = 0; h < hands; ++h) {
        const tracking_hand& hand = frame.hands[h];
        const uint32_t fingers = std::min<uint32_t>(hand.finger_count, tracking_max_fingers);
        w.u32(hand.id);
        w.u32(hand.left ? 1 : 0);
        w.xyz(hand.elbow);
        w.xyz(hand.wrist);
        w.xyz(hand.palm);
        w.u32(fingers);
        for (uint32_t k = 0; k < fingers; ++k) w.xyz(hand.tips[k]);
    }
    return tracking_message_bytes(uint16_t(tracking_message_type::frame), payload);
}

std::vector<uint8_t> encode_device_list(const std::vector<tracking_device>& devices)
{
    std::vector<uint8_t> payload;
    field_writer w(payload);
    const std::size_t count = std::min<std::size_t>(devices.size(), tracking_max_devices);
    w.u32(uint32_t(count));
    for (std::size_t d = 0; d < count; ++d) {
        const std::string& name = devices[d].name;
        // A longer name is cut at 64 bytes. Eight devices then need at most 4 + 8 x 72 = 580
        // bytes, well under the payload limit.
        const std::size_t n = std::min<std::size_t>(name.size(), tracking_max_name_bytes);
        w.u32(devices[d].streaming ? 1 : 0);
        w.u32(uint32_t(n));
        payload.insert(payload.end(), name.begin(), name.begin() + std::ptrdiff_t(n));
    }
    return tracking_message_bytes(uint16_t(tracking_message_type::device_list), payload);
}

// The real user id in the name keeps users apart in the shared /tmp.
std::string private_tracking_folder() { return "/tmp/hand_tracking-" + std::to_string(getuid()); }

std::string tracking_socket_path()
{
    const char* value = std::getenv(tracking_socket_variable);
    if (value && *value) return value;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative folder would make the path depend on each program's working directory, so that
    // two programs could miss each other.
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/" + tracking_socket_name;
    return private_tracking_folder() + "/" + tracking_socket_name;
}
