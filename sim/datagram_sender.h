// Plays the array controller on the network: each frame goes out as UDP
// datagrams to a multicast group, a 40-byte header (little-endian u32 words)
// before every piece of the frame. Faults can be injected for tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "array_stream.h"

constexpr uint32_t sent_header_bytes = 40;
constexpr uint32_t max_payload_bytes = 65507 - sent_header_bytes;  // one IPv4 UDP datagram

// A fault in the stream, for tests of the receiver.
struct stream_fault {
    enum kind_t {
        lose,       // datagram `datagram` of frame `frame` is not sent
        duplicate,  // datagram `datagram` of frame `frame` is sent twice in a row
        reverse,    // the datagrams of frame `frame` go out last to first
        junk,       // malformed datagrams of the same gid are mixed into frame `frame`
        lose_share,       // every datagram is lost with probability `share`
        duplicate_share,  // every datagram is sent twice with probability `share`
        reorder_share,    // every datagram changes places with the next one of its frame, probability `share`
        number,           // every frame is stamped with its number and time (stream_stamp.h)
    } kind = lose;
    int frame = 0;      // frame index in the stream, from 0
    int datagram = 0;   // datagram index within the frame (lose, duplicate)
    double share = 0;   // the *_share kinds: 0 to 1
};

// Parses "lose:F:K", "dup:F:K", "reverse:F", "junk:F", "lose:P%", "dup:P%",
// "reorder:P%" (P a percentage, 0 to 100) or "number"; false when malformed.
bool parse_stream_fault(const std::string& text, stream_fault& fault);

struct stream_settings {
    std::string group = default_multicast_group;  // dotted IPv4 multicast group
    int port = default_multicast_port;
    std::string interface_address;    // dotted IPv4 of the sending interface; empty: the route's
    uint32_t payload_bytes = 8192;    // frame bytes per datagram (the last one may be shorter)
    double frames_per_s = 0;          // 0: the array's chirp rate, one frame per frame duration
    uint32_t first_gid = 1;           // gid of frame 0; counts up by one per frame sent
    uint32_t start_offset = 0;        // header word at byte 36
    bool shuffle = false;             // every frame's datagrams in a random order
    uint32_t seed = 1;                // of the shuffle
    std::vector<stream_fault> faults;
};

// The datagrams of frame `frame_index` (frame_bytes bytes) with id `gid`, in
// sending order, faults applied (the shares drawn from the seed and gid, so
// a stream is the same on every run). Header: gid, packet_type 2, len_factor_a 4,
// len_factor_b frame_bytes / 4, datagram index and count at 16 and 20,
// payload_offset at 24, start_offset at 36.
std::vector<std::vector<unsigned char>> frame_datagrams(const unsigned char* frame, uint32_t frame_bytes,
                                                        uint32_t gid, int frame_index,
                                                        const stream_settings& settings);

// The malformed datagrams that a junk fault mixes into a frame: each must be
// refused by a receiver without touching the frame.
std::vector<std::vector<unsigned char>> junk_datagrams(uint32_t frame_bytes, uint32_t gid);

class datagram_sender {
public:
    // Opens a UDP socket for the group (time to live 1, loopback on). On
    // failure `error` says why and send() does nothing.
    explicit datagram_sender(const stream_settings& settings);
    ~datagram_sender();
    datagram_sender(const datagram_sender&) = delete;
    datagram_sender& operator=(const datagram_sender&) = delete;

    bool ok() const { return error.empty(); }
    bool send(const std::vector<unsigned char>& datagram);
    // Sends all of them in order, many per system call.
    bool send_all(const std::vector<std::vector<unsigned char>>& datagrams);

    std::string error;

private:
    int sock = -1;
    sockaddr_in destination{};
    std::vector<struct mmsghdr> messages;  // send_all's batch
    std::vector<struct iovec> pieces;
};

// Sends `frames` frames `loops` times over (0: until `stop` is set), frame f
// of each pass at the pace of settings.frames_per_s, gid counting up from
// first_gid over the whole stream; with a number fault each frame is sent
// stamped (stream_stamp.h) with its index in the stream. frame(f) gives the bytes of frame f;
// on_sent(f, k) runs after frame f of the k-th frame sent overall. Returns
// false with `error` set when a datagram cannot be sent.
bool stream_frames(const stream_settings& settings, uint32_t frame_bytes, int frames, int loops,
                   const std::function<const unsigned char*(int)>& frame,
                   const std::function<void(int, long long)>& on_sent, const std::atomic<int>& stop,
                   std::string& error);
