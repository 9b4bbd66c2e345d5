// The hand-tracking service's wire protocol: messages on a Unix-domain stream
// socket from the service (a tracker bridge, or the simulator) to the
// recorder. Every message is a 12-byte header and a payload; all integers are
// little-endian, floats are IEEE-754 single precision, positions millimetres
// in the tracker's own frame.
//
//   header   u32 magic "HTRK" (0x4B525448)   u16 version (1)
//            u16 type (1 device list, 2 tracking frame)   u32 payload bytes (<= 4096)
//   type 1   u32 device count (<= 8), then per device:
//            u32 streaming (0 or 1), u32 name bytes (<= 64), name (printable ASCII)
//   type 2   u64 frame id (not 0), u32 hand count (<= 8), then per hand:
//            u32 hand id (not 0), u32 left (1) or right (0),
//            f32 x 3 elbow, f32 x 3 wrist, f32 x 3 palm,
//            u32 finger count (<= 5), f32 x 3 per finger tip (thumb first)
//
// The decoder is a pure function of the bytes; it refuses anything else,
// including non-finite positions and positions beyond 100 m.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t tracking_magic = 0x4B525448;  // bytes 'H' 'T' 'R' 'K'
constexpr uint16_t tracking_version = 1;
constexpr std::size_t tracking_header_bytes = 12;
constexpr uint32_t tracking_max_payload_bytes = 4096;  // a frame of 8 full hands is 876
constexpr int tracking_max_hands = 8;
constexpr int tracking_max_fingers = 5;
constexpr int tracking_max_devices = 8;
constexpr int tracking_max_name_bytes = 64;
constexpr float tracking_max_coordinate_mm = 100000.0f;

// Where the recorder looks for the service and where the simulator serves it.
constexpr const char* tracking_socket_variable = "HAND_TRACKING_SOCKET";
constexpr const char* tracking_socket_name = "hand_tracking.sock";
// A user the recorder trusts as the service's owner besides itself and root
// (a bridge run as another user): a user name or a numeric uid.
constexpr const char* tracking_service_user_variable = "HAND_TRACKING_SERVICE_USER";

enum class tracking_message_type : uint16_t { device_list = 1, frame = 2 };

struct tracking_hand {
    uint32_t id = 0;           // not 0
    bool left = false;         // the tracker's handedness
    float elbow[3] = {};       // mm, x y z
    float wrist[3] = {};
    float palm[3] = {};
    uint32_t finger_count = 0;  // tips that follow, at most 5
    float tips[tracking_max_fingers][3] = {};  // thumb, index, middle, ring, pinky
};

struct tracking_frame {
    uint64_t id = 0;  // not 0; counts up
    uint32_t hand_count = 0;
    tracking_hand hands[tracking_max_hands];  // [hand_count], in the tracker's order
};

struct tracking_device {
    bool streaming = false;
    std::string name;  // printable ASCII, at most 64 bytes
};

struct tracking_message {
    tracking_message_type type = tracking_message_type::frame;
    tracking_frame frame;                  // for type frame
    std::vector<tracking_device> devices;  // for type device_list
};

enum class tracking_decode_error {
    none,
    truncated,            // fewer bytes than the header or the fields announce
    bad_magic,
    unsupported_version,
    unknown_type,
    oversized,            // payload over tracking_max_payload_bytes
    trailing_bytes,       // more bytes than the header announces
    frame_id_zero,
    too_many_hands,
    hand_count_mismatch,  // the hands sent are not the hands counted
    hand_id_zero,
    bad_handedness,
    too_many_fingers,
    bad_position,         // not finite, or beyond tracking_max_coordinate_mm
    too_many_devices,
    bad_streaming_flag,
    bad_device_name,      // too long or not printable ASCII
};

const char* describe(tracking_decode_error error);

struct tracking_header {
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t type = 0;
    uint32_t payload_bytes = 0;
};

// Reads the 12 header bytes at data (the caller has them).
tracking_header read_tracking_header(const uint8_t* data);

// Decodes one whole message (header and payload, size bytes) into out; out is
// fully written only when the result is none, and garbage otherwise.
tracking_decode_error decode_tracking_message(const uint8_t* data, std::size_t size,
                                              tracking_message& out);

// Whole messages, header included. The frame's hand_count and finger counts
// must be within the limits (the encoder clamps them).
std::vector<uint8_t> encode_tracking_frame(const tracking_frame& frame);
std::vector<uint8_t> encode_device_list(const std::vector<tracking_device>& devices);

// A header with the given fields followed by payload, for services and tests
// that build messages by hand.
std::vector<uint8_t> tracking_message_bytes(uint16_t type, const std::vector<uint8_t>& payload,
                                            uint16_t version = tracking_version);

// The socket path: HAND_TRACKING_SOCKET when it is set and not empty, else
// the user's own default: hand_tracking.sock in $XDG_RUNTIME_DIR when that
// names an absolute path, else in private_tracking_folder().
std::string tracking_socket_path();

// The fallback folder of the default socket, one per user:
// /tmp/hand_tracking-<uid>. Whoever serves there creates it with mode 0700.
std::string private_tracking_folder();

// Unix socket paths hold at most this many bytes.
constexpr std::size_t tracking_max_socket_path = 107;
