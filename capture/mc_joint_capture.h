// The array's multicast frame receiver: joins the group, learns the frame
// length from the first frame-data datagram, and reassembles frames on its
// own thread (frame_reassembler) into a ring of slots (frame_ring) that it
// hands, in order, to one consumer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "frame_reassembler.h"
#include "frame_ring.h"
#include "array_stream.h"

class capture_raw_multicast_data;

// Hook called on the receiver thread at every completed frame, after its
// record is stored and before the hand-over.
using frame_hook = void (*)(capture_raw_multicast_data* receiver);

// Where the hand record beside each frame comes from: asked on the receiver
// thread as the frame completes, so that the record is the one current when
// its last datagram arrived, however long the frame then waits.
class frame_record_source {
public:
    // Fills `slot` (the record of the producer's slot `write_index`) and
    // returns the record's age in seconds (infinite before the first
    // tracking frame).
    virtual double store_record(leap_frame_data_t& slot, int write_index) = 0;

protected:
    ~frame_record_source() = default;
};

// How the receiver listens; set before start_capture.
struct receiver_settings {
    std::string group = default_multicast_group;  // dotted IPv4, at most max_group_chars
    int port = default_multicast_port;
    int n_buffers = 0;    // ring size; 0: handover_buffers of the frame length
    int timeout_s = 0;    // > 0: no datagram for this many seconds ends the capture; 0: wait for ever
    int wake_interval_ms = 100;      // a blocked receive returns this often to look at running
    int receive_buffer_request = 0;  // socket receive buffer asked for (bytes), 0: receive_buffer_frames frames
    // No frame completed for this long while datagrams kept arriving: one warning.
    std::chrono::milliseconds stall_warning_after{2000};
    // No datagram at all for this long: "no datagram from GROUP:PORT for N s",
    // repeated every quiet_repeat_after while the quiet lasts; 0: never.
    std::chrono::milliseconds quiet_warning_after{0};
    std::chrono::milliseconds quiet_repeat_after{10000};
};

class capture_raw_multicast_data {
public:
    receiver_settings settings;
    // Cleared by the driver to stop (stop()), or by the receiver thread on a
    // fatal receive error or time-out.
    std::atomic<bool> running{false};
    int frame_len = 0;          // frame bytes; set before the thread starts, then read-only
    uint32_t start_offset = 0;  // header word at byte 36 of the first datagram; set before the thread starts
    frame_hook on_frame = nullptr;  // set by the driver before start_capture
    // Set before start_capture; it fills each completed frame's record and
    // record age (ring.producer_slot()). nullptr: records stay zero, ages 0.
    frame_record_source* record_source = nullptr;
    // Set by the driver before start_capture; read while waiting for the first datagram.
    const std::atomic<int>* stop_request = nullptr;

    // The frames: filled by the receiver thread, claimed by one consumer
    // (each method of frame_ring states its thread).
    frame_ring ring;
    // Reassembly and its counts (skipped, incomplete, malformed, repeated):
    // receiver thread; read after stop().
    frame_reassembler reassembler;

    int sock = -1;  // the UDP socket; -1 while closed
    std::thread thread;  // the receiver thread; started by start_capture, joined by stop()
    // Results of start_capture and the thread, read after start_capture
    // returned or after stop().
    bool timed_out = false;          // the receiver gave up after timeout_s without data
    bool stopped = false;            // start_capture gave up waiting because a stop was requested
    uint64_t unsized_datagrams = 0;  // datagrams before the first one that could size the ring, skipped
    int receive_buffer_granted = 0;  // socket receive buffer the system granted (bytes)

    capture_raw_multicast_data(const char* group_text, int udp_port);
    ~capture_raw_multicast_data();
    capture_raw_multicast_data(const capture_raw_multicast_data&) = delete;
    capture_raw_multicast_data& operator=(const capture_raw_multicast_data&) = delete;

    // Opens and joins, learns the frame length, allocates the ring and starts
    // the receiver thread. 0 on success, -1 on failure (also when stop_request
    // was set before the first datagram came; then `stopped` is true).
    int start_capture();

    // Consumer: waits up to `timeout` for a frame and claims it (ring.claim);
    // -1 when none came or the receiver thread has ended. Consumer thread only.
    int wait_frame(std::chrono::milliseconds timeout) { return ring.wait_claim(timeout, running); }

    // Sizes the ring for frames of `bytes` bytes without a socket (for tests
    // that feed datagrams by hand) and sets running. Set-up only.
    void allocate_ring(int bytes);

    // One datagram through the reassembler; a completed frame is stamped,
    // passed to on_frame and handed over. Receiver thread only.
    void take_datagram(const unsigned char* bytes, std::size_t length);

    // Prints one warning with the reason and the counts when datagrams keep
    // arriving but no frame has completed for stall_warning_after up to
    // `now`; again only after a frame has completed. Receiver thread only.
    void watch_progress(std::chrono::steady_clock::time_point now);

    // With quiet_warning_after set: says when no datagram has arrived for
    // that long (called when a receive returns empty) and, after such a
    // warning, when datagrams arrive again (`arrived`). The thread that
    // receives only: start_capture's, then the receiver thread.
    void watch_quiet(std::chrono::steady_clock::time_point now, bool arrived);

    // Stops and joins the receiver thread; true when it was running.
    bool stop();

private:
    sockaddr_in addr_{};  // bound address; each receive overwrites it with the sender's
    // Receiving thread only: since the last completed frame, since the last
    // datagram, and what has been said.
    std::chrono::steady_clock::time_point progress_since_{};
    bool stall_reported_ = false;
    std::chrono::steady_clock::time_point last_arrival_{};
    int quiet_warnings_ = 0;

    void complete_frame(uint32_t gid);
    int receive_one(unsigned char* buffer);
    void ask_receive_buffer(int bytes);

    friend void eth_capture_thread(void* receiver);
};

// Socket receive buffer asked for, in frames of 206,800 bytes (the array's):
// 2 s of frames, so that a recorder held off the processor for a second
// loses nothing (the kernel counts more than the payload against it).
constexpr int receive_buffer_frames = 192;

// Ring size for frames of `frame_bytes`: as many buffers as 32 MiB hold (a
// stall of 1.7 s at the array's 93 frames/s of 206,800 bytes), at least 3
// and at most 4096.
int handover_buffers(int frame_bytes);

// The receiver thread's body; the argument is the capture_raw_multicast_data.
void eth_capture_thread(void* receiver);
