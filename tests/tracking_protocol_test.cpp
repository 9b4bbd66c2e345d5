// The hand-tracking service's messages: the documented byte layout, round
// trips, the decoder's refusal of malformed messages, and the stream reader
// that splits a connection's bytes into messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tracking_protocol.h"
#include "tracking_stream_reader.h"
#include "tracking_test_support.h"

using E = tracking_decode_error;
using tracking_test::numbered_hand;

namespace {

// Little-endian fields written by hand, independently of the encoder.
struct bytes_builder {
    std::vector<uint8_t> b;
    // The value is split by shifts, low byte first, so the bytes do not depend on the host:
    // u16(0x0102) appends 02 01. Returning *this lets a whole message be written as one chain.
    bytes_builder& u16(uint16_t v)
    {
        b.push_back(uint8_t(v & 0xff));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    bytes_builder& u32(uint32_t v)
    {
        // Byte i takes bits 8i to 8i + 7, so the magic 0x4B525448 becomes 48 54 52 4B, the text
        // "HTRK".
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t((v >> (8 * i)) & 0xff));
        return *this;
    }
    // The low half goes first; the narrowing cast drops the high half from it.
    bytes_builder& u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    bytes_builder& f32(float v)
    {
        // The bits are copied, not converted, so NaN and the infinities reach the decoder as
        // given.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    bytes_builder& xyz(float x, float y, float z) { return f32(x).f32(y).f32(z); }
    bytes_builder& text(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// Header (magic, version, type, payload length) and payload.
std::vector<uint8_t> message(uint16_t type, const std::vector<uint8_t>& payload, uint16_t version = 1,
                             uint32_t magic = 0x4B525448)
{
    bytes_builder m;
    // The length comes from the payload itself, so the framing is right whatever the payload
    // holds. A test that needs a false length alters the bytes afterwards or writes the header by
    // hand. The header takes 4 + 2 + 2 + 4 = 12 bytes.
    m.u32(magic).u16(version).u16(type).u32(uint32_t(payload.size()));
    m.b.insert(m.b.end(), payload.begin(), payload.end());
    return m.b;
}

// One hand block: id, handedness, elbow, wrist, palm, fingers with tips.
void hand_block(bytes_builder& p, uint32_t id, uint32_t handedness, uint32_t fingers, float palm_x = 1.0f)
{
    // Offsets in the block: id 0, handedness 4, elbow 8, wrist 20, palm 32, finger count 44, tips
    // from 48. Five fingers make 48 + 5 * 12 = 108 bytes.
    p.u32(id).u32(handedness).xyz(1, 2, 3).xyz(4, 5, 6).xyz(palm_x, 8, 9).u32(fingers);
    for (uint32_t k = 0; k < fingers; ++k) p.xyz(10.0f + k, 11, 12);
}

// `count` is what the frame announces and `hands` is how many blocks follow; keeping them apart
// lets a test make the two disagree. Two hands of five fingers give 8 + 4 + 2 * 108 = 228 bytes.
std::vector<uint8_t> frame_payload(uint64_t id, uint32_t count, int hands, uint32_t fingers = 5,
                                   float palm_x = 1.0f)
{
    bytes_builder p;
    p.u64(id).u32(count);
    // Ids start at 1 because the decoder refuses hand id 0.
    for (int h = 0; h < hands; ++h) hand_block(p, uint32_t(h + 1), uint32_t(h % 2), fingers, palm_x);
    return p.b;
}

E decode(const std::vector<uint8_t>& bytes)
{
    tracking_message m;
    return decode_tracking_message(bytes.data(), bytes.size(), m);
}

}  // namespace

TEST(TrackingProtocol, EncoderWritesTheDocumentedLayout)
{
    tracking_frame f;
    f.id = 0x0102030405060708ull;
    f.hand_count = 1;
    tracking_hand& h = f.hands[0];
    h.id = 42;
    h.left = true;
    const float values[9] = {1.5f, -2.0f, 3.25f, 4, 5, 6, -7.5f, 150.0f, -300.0f};
    std::memcpy(h.elbow, values, 12);
    std::memcpy(h.wrist, values + 3, 12);
    std::memcpy(h.palm, values + 6, 12);
    h.finger_count = 1;
    h.tips[0][0] = 0.5f;
    h.tips[0][1] = -0.5f;
    h.tips[0][2] = 99.0f;

    bytes_builder p;
    p.u64(0x0102030405060708ull).u32(1).u32(42).u32(1);
    for (float v : values) p.f32(v);
    p.u32(1).xyz(0.5f, -0.5f, 99.0f);
    const std::vector<uint8_t> expected = message(2, p.b);
    EXPECT_EQ(encode_tracking_frame(f), expected);
    EXPECT_EQ(std::string(expected.begin(), expected.begin() + 4), "HTRK");
    EXPECT_EQ(expected.size(), 12u + 8 + 4 + 4 + 4 + 36 + 4 + 12);

    bytes_builder d;
    // Each device is a streaming flag, a name length and the name. Nothing pads "abc" to four
    // bytes, so the second flag follows it directly, and an empty name is just a zero length.
    d.u32(2).u32(1).u32(3).text("abc").u32(0).u32(0);
    EXPECT_EQ(encode_device_list({{true, "abc"}, {false, ""}}), message(1, d.b));
}

TEST(TrackingProtocol, FramesAndDeviceListsRoundTrip)
{
    const tracking_frame f = tracking_test::frame_of(
        7, {numbered_hand(3, false, -500.0f, 5), numbered_hand(9, true, 20.5f, 2), numbered_hand(4, true, 0.0f, 0)});
    const std::vector<uint8_t> bytes = encode_tracking_frame(f);
    tracking_message m;
    ASSERT_EQ(decode_tracking_message(bytes.data(), bytes.size(), m), E::none);
    ASSERT_EQ(m.type, tracking_message_type::frame);
    EXPECT_EQ(m.frame.id, 7u);
    ASSERT_EQ(m.frame.hand_count, 3u);
    for (int i = 0; i < 3; ++i) {
        const tracking_hand& a = f.hands[i];
        const tracking_hand& b = m.frame.hands[i];
        EXPECT_EQ(b.id, a.id);
        EXPECT_EQ(b.left, a.left);
        EXPECT_EQ(b.finger_count, a.finger_count);
        // Positions are compared as bytes: a float has to survive the trip with its exact bits.
        EXPECT_EQ(std::memcmp(b.elbow, a.elbow, 12), 0);
        EXPECT_EQ(std::memcmp(b.wrist, a.wrist, 12), 0);
        EXPECT_EQ(std::memcmp(b.palm, a.palm, 12), 0);
        EXPECT_EQ(std::memcmp(b.tips, a.tips, sizeof a.tips), 0) << "tips past the count are zero";
    }

    const std::vector<tracking_device> devices = {{true, "Tracker 1 (serial LP-0042)"}, {false, "x"}};
    const std::vector<uint8_t> list = encode_device_list(devices);
    // `m` still holds the frame from above, so this also shows that decoding a device list sets
    // the type anew.
    ASSERT_EQ(decode_tracking_message(list.data(), list.size(), m), E::none);
    ASSERT_EQ(m.type, tracking_message_type::device_list);
    ASSERT_EQ(m.devices.size(), 2u);
    EXPECT_EQ(m.devices[0].name, devices[0].name);
    EXPECT_TRUE(m.devices[0].streaming);
    EXPECT_FALSE(m.devices[1].streaming);
}

TEST(TrackingProtocol, DecoderRefusesMalformedMessages)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<uint8_t> nine_fingers_payload;
    {
        bytes_builder p;
        p.u64(1).u32(1);
        hand_block(p, 1, 1, 6);
        nine_fingers_payload = p.b;
    }
    std::vector<uint8_t> bad_tip;
    {
        bytes_builder p;
        // The first tip is valid and only the second tip's y is infinite, so checking one tip or
        // one axis would not be enough.
        p.u64(1).u32(1).u32(1).u32(0).xyz(1, 2, 3).xyz(4, 5, 6).xyz(7, 8, 9).u32(2).xyz(1, 1, 1).xyz(1, inf, 1);
        bad_tip = p.b;
    }
    std::vector<uint8_t> two_hands_plus_a_byte = frame_payload(1, 2, 2);
    // This byte counts as payload, since message() includes it in the length: 229 instead of 228.
    // The byte added to good_plus_a_byte below lies beyond the announced length.
    two_hands_plus_a_byte.push_back(0);
    const std::vector<uint8_t> good = message(2, frame_payload(1, 2, 2));
    std::vector<uint8_t> good_plus_a_byte = good;
    good_plus_a_byte.push_back(0);

    struct bad_case {
        const char* name;
        std::vector<uint8_t> bytes;
        E expected;
    };
    // The rows also fix the order of the decoder's checks. Limits are judged from a count or
    // length alone: a bare header announcing 2^32 - 1 bytes is oversized, not truncated, and a
    // lone device count of 9 is too many. The payloads with hand id 0 and handedness 2 stop right
    // after the handedness, so the bad field must be refused before the missing points are
    // noticed. Whole hands too few or too many are a count mismatch, while an end inside a hand is
    // truncation.
    const bad_case cases[] = {
        {"empty", {}, E::truncated},
        {"half a header", std::vector<uint8_t>(good.begin(), good.begin() + 11), E::truncated},
        {"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1), E::truncated},
        {"a byte beyond the announced length", good_plus_a_byte, E::trailing_bytes},
        {"payload ends inside a hand", message(2, std::vector<uint8_t>(good.begin() + 12, good.end() - 5)),
         E::truncated},
        {"unknown type 3", message(3, frame_payload(1, 1, 1)), E::unknown_type},
        {"type 0", message(0, {}), E::unknown_type},
        {"bad magic", message(2, frame_payload(1, 1, 1), 1, 0x4B525449), E::bad_magic},
        {"version 2", message(2, frame_payload(1, 1, 1), 2), E::unsupported_version},
        {"count 2, one hand sent", message(2, frame_payload(1, 2, 1)), E::hand_count_mismatch},
        {"count 1, two hands sent", message(2, frame_payload(1, 1, 2)), E::hand_count_mismatch},
        {"count 3, none sent", message(2, frame_payload(1, 3, 0)), E::hand_count_mismatch},
        {"a stray byte after the hands", message(2, two_hands_plus_a_byte), E::trailing_bytes},
        {"nine hands", message(2, frame_payload(1, 9, 9)), E::too_many_hands},
        {"a huge hand count", message(2, frame_payload(1, 0xffffffffu, 1)), E::too_many_hands},
        {"six fingers", message(2, nine_fingers_payload), E::too_many_fingers},
        {"NaN palm", message(2, frame_payload(1, 1, 1, 5, nan)), E::bad_position},
        {"infinite palm", message(2, frame_payload(1, 1, 1, 5, inf)), E::bad_position},
        {"negative infinite palm", message(2, frame_payload(1, 1, 1, 5, -inf)), E::bad_position},
        {"palm beyond 100 m", message(2, frame_payload(1, 1, 1, 5, 1.0e8f)), E::bad_position},
        {"infinite finger tip", message(2, bad_tip), E::bad_position},
        {"frame id 0", message(2, frame_payload(0, 1, 1)), E::frame_id_zero},
        {"hand id 0", message(2, bytes_builder().u64(1).u32(1).u32(0).u32(0).b), E::hand_id_zero},
        {"handedness 2", message(2, bytes_builder().u64(1).u32(1).u32(5).u32(2).b), E::bad_handedness},
        {"oversized", message(2, std::vector<uint8_t>(4097, 0)), E::oversized},
        {"oversized header alone",
         bytes_builder().u32(0x4B525448).u16(1).u16(2).u32(0xffffffffu).b, E::oversized},
        {"nine devices", message(1, bytes_builder().u32(9).b), E::too_many_devices},
        {"device count without devices", message(1, bytes_builder().u32(1).b), E::truncated},
        {"streaming flag 2", message(1, bytes_builder().u32(1).u32(2).u32(0).b), E::bad_streaming_flag},
        {"device name of 65 bytes", message(1, bytes_builder().u32(1).u32(1).u32(65).text(std::string(65, 'a')).b),
         E::bad_device_name},
        {"escape in a device name", message(1, bytes_builder().u32(1).u32(1).u32(3).text("a\x1b[").b),
         E::bad_device_name},
        {"name longer than the payload", message(1, bytes_builder().u32(1).u32(1).u32(10).text("abc").b),
         E::truncated},
    };
    for (const bad_case& c : cases) EXPECT_EQ(decode(c.bytes), c.expected) << c.name;
    EXPECT_EQ(decode(good), E::none);

    // No prefix of a good message decodes.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(decode(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(n))), E::none) << n;
}

namespace {

struct collected {
    std::vector<std::vector<uint8_t>> messages;
    // The payload lengths announced in the headers, not the bytes received.
    std::vector<uint32_t> oversized;
    bool lost = false;
};

// Plays a connection that delivers at most `chunk` bytes per read. The reader belongs to the
// caller, so a partial message or a lost stream carries over from one call to the next.
collected feed_in_chunks(tracking_stream_reader& reader, const std::vector<uint8_t>& stream, std::size_t chunk)
{
    collected out;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        const uint8_t* p = stream.data() + at;
        std::size_t left = n;
        // A consume() call reports one event and may stop short of the chunk's end, so the rest is
        // offered again. `left` shrinks only by `used`, which is why each call has to take at
        // least one byte.
        while (left > 0) {
            tracking_stream_reader::event ev;
            const std::size_t used = reader.consume(p, left, ev);
            EXPECT_GT(used, 0u);
            p += used;
            left -= used;
            using kind = tracking_stream_reader::event_kind;
            if (ev.kind == kind::message) out.messages.emplace_back(ev.data, ev.data + ev.size);
            if (ev.kind == kind::oversized) out.oversized.push_back(ev.announced);
            if (ev.kind == kind::lost_framing) out.lost = true;
        }
        at += n;
    }
    return out;
}

}  // namespace

// A message longer than the protocol allows loses the stream (reconnect),
// whatever it announces: skipping 4 GiB would stall the client for ever.
TEST(TrackingStreamReader, SplitsMessagesWhateverTheChunksAndLosesTheStreamAtAnOversizedOne)
{
    const std::vector<uint8_t> a = encode_tracking_frame(tracking_test::frame_of(1, {numbered_hand(1, true, 0.0f)}));
    const std::vector<uint8_t> b = encode_device_list({{true, "t"}});
    const std::vector<uint8_t> big = message(2, std::vector<uint8_t>(9000, 0x55));
    // The reader splits by length and leaves judging the type to the decoder, so type 9 comes out
    // like the others.
    const std::vector<uint8_t> empty = message(9, {});
    std::vector<uint8_t> stream;
    // Four messages precede the oversized one and one follows it. That last one must not come out,
    // because the stream is lost by then.
    for (const auto* m : {&a, &b, &empty, &a, &big, &a})
        stream.insert(stream.end(), m->begin(), m->end());

    // The sizes move the cuts around: 1 and 5 split headers, 12 is exactly a header, 13 a header
    // and one payload byte, 4096 cuts the big message, and the last delivers everything at once.
    for (std::size_t chunk : {std::size_t(1), std::size_t(5), std::size_t(12), std::size_t(13), std::size_t(4096),
                              stream.size()}) {
        tracking_stream_reader reader;
        const collected got = feed_in_chunks(reader, stream, chunk);
        ASSERT_EQ(got.messages.size(), 4u) << "chunks of " << chunk;
        EXPECT_EQ(got.messages[0], a);
        EXPECT_EQ(got.messages[1], b);
        EXPECT_EQ(got.messages[2], empty) << "a message with no payload is whole after its header";
        EXPECT_EQ(got.messages[3], a);
        EXPECT_EQ(got.oversized, std::vector<uint32_t>{9000u});
        EXPECT_TRUE(feed_in_chunks(reader, a, 64).lost) << "chunks of " << chunk << ": lost until reset";
    }
    // A header alone that announces 2^32 - 1 bytes.
    std::vector<uint8_t> huge = message(2, {});
    // Bytes 8 to 11 of the header hold the payload length. Only 12 bytes are sent, so the reader
    // has to decide from the header without waiting for the payload.
    for (int k = 8; k < 12; ++k) huge[std::size_t(k)] = 0xff;
    tracking_stream_reader reader;
    const collected got = feed_in_chunks(reader, huge, 64);
    EXPECT_EQ(got.oversized, std::vector<uint32_t>{0xffffffffu});
    EXPECT_TRUE(feed_in_chunks(reader, a, 64).lost) << "lost until reset";
}

TEST(TrackingStreamReader, BadMagicLosesTheStreamUntilReset)
{
    const std::vector<uint8_t> a = encode_device_list({});
    std::vector<uint8_t> stream = a;
    const std::string junk = "GET / HTTP/1.1\r\n";
    stream.insert(stream.end(), junk.begin(), junk.end());
    stream.insert(stream.end(), a.begin(), a.end());
    tracking_stream_reader reader;
    // The first message is 12 + 4 = 16 bytes, so with chunks of 7 it ends inside the third chunk
    // and the junk starts in that same chunk.
    collected got = feed_in_chunks(reader, stream, 7);
    // One, not two: the reader does not search for the good message behind the junk.
    EXPECT_EQ(got.messages.size(), 1u);
    EXPECT_TRUE(got.lost);
    got = feed_in_chunks(reader, a, 64);
    EXPECT_TRUE(got.lost) << "still lost before reset";
    EXPECT_TRUE(got.messages.empty());
    reader.reset();
    got = feed_in_chunks(reader, a, 64);
    EXPECT_FALSE(got.lost);
    EXPECT_EQ(got.messages.size(), 1u);
}
