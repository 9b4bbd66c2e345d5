// The array's multicast frame receiver: joins the group, learns the frame
// length from the first frame-data datagram, and reassembles frames on its
// own thread into a ring of buffers that it hands, in order, to one consumer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_coverage.h"
#include "leap_record.h"

class capture_raw_multicast_data;

// Hook called on the receiver thread at every completed frame, after its
// record is stored and before the hand-over.
using frame_hook = void (*)(capture_raw_multicast_data* receiver);

// Where the hand record beside each frame comes from: asked on the receiver
// thread as the frame completes, so that the record is the one current when
// its last datagram arrived, however long the frame then waits.
class frame_record_source {
public:
    // Fills `slot` (the record beside buffer `write_index`) and returns the
    // record's age in seconds (infinite before the first tracking frame).
    virtual double store_record(leap_frame_data_t& slot, int write_index) = 0;

protected:
    ~frame_record_source() = default;
};

class capture_raw_multicast_data {
public:
    // Hand-over, single producer (receiver thread) and single consumer (driver):
    // a queue through the ring. Frames are claimed in the order they were
    // handed over; the consumer holds the buffer it claimed last until its
    // next claim. Both indices are changed only under handover_lock, stored
    // with release and loaded with acquire.
    // Each group of fields that one thread writes often has its own cache
    // line, so that the consumer's polling does not slow the receiver.
    alignas(64) std::atomic<int> ready_index{-1};  // written by the receiver: newest handed-over buffer, -1 none yet
    std::atomic<int> taken_index{-1};  // written by the consumer: buffer it claimed last, -1 none yet

    alignas(64) char group[50] = {};   // dotted IPv4 group, at most 49 characters; set at construction
    int port = 6001;       // UDP port; set at construction
    int n_buffers = 0;     // ring size; 0: chosen by allocate_ring from the frame length (handover_buffers)
    alignas(64) std::atomic<bool> running{false};  // cleared by the driver to stop, or by the receiver on a fatal receive error
    alignas(64) int sock = -1;  // the UDP socket; -1 while closed
    int timeout_s = 0;     // > 0: no datagram for this many seconds ends the capture; 0: wait for ever
    sockaddr_in addr{};    // bound address; each receive overwrites it with the sender's (receiving thread only)
    socklen_t addr_len = sizeof(sockaddr_in);
    int frame_len = 0;     // frame bytes; set in start_capture before the thread starts, then read-only
    int write_index = 0;   // buffer being filled; receiver thread only (and the hook it calls)
    // n_buffers x frame_len bytes and a record beside each, allocated in
    // start_capture. The receiver writes only those at write_index; the
    // consumer reads only those at the index it claimed; the hand-over
    // (release/acquire on ready_index) orders the two.
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::vector<leap_frame_data_t> records;
    std::vector<uint32_t> gids;  // gid of the frame in each buffer, written with it (same rules as records)
    std::vector<double> record_ages;  // seconds each record was old when it was stored; same rules as records
    std::vector<std::chrono::steady_clock::time_point> completed_at;  // when each buffer's frame completed; same rules
    int skipped = 0;            // frames lost between completed frames (gid gaps); receiver thread, read after join
    uint64_t dropped_frames = 0;     // completed frames not handed over: every buffer was in use (guarded by handover_lock)
    uint64_t incomplete_frames = 0;  // frames left incomplete ("Error in capture of gid"); receiver thread
    uint64_t unsized_datagrams = 0;  // datagrams before the first one that could size the ring, skipped
    uint32_t start_offset = 0;  // header word at byte 36 of the first datagram; set before the thread starts
    frame_hook on_frame = nullptr;  // set by the driver before start_capture
    // Set before start_capture; nullptr: records stay zero and ages 0.
    frame_record_source* record_source = nullptr;
    std::thread thread;         // the receiver thread

    // Added to the receiver of the original design:
    uint64_t dropped_datagrams = 0;   // malformed datagrams refused; receiver thread, read after join
    uint64_t repeated_datagrams = 0;  // datagrams overlapping bytes already received for their frame, not used
    bool timed_out = false;          // the receiver gave up after timeout_s without data (read after join)
    bool stopped = false;            // start_capture gave up waiting because a stop was requested
    const std::atomic<int>* stop_request = nullptr;  // set by the driver before start_capture; read while waiting for the first datagram
    int wake_interval_ms = 100;      // a blocked receive returns this often to look at running
    int receive_buffer_request = 0;  // socket receive buffer asked for (bytes), 0: receive_buffer_frames frames
    int receive_buffer_granted = 0;  // what the system granted (bytes)
    std::mutex handover_lock;        // guards the producer's test-and-hand-over and the consumer's claim
    std::condition_variable handed_over;  // notified at every hand-over and when the receiver thread ends
    uint64_t handed = 0;   // frames handed over so far (handover_lock); frame k lies in buffer k % n_buffers
    uint64_t claimed = 0;  // frames claimed so far (handover_lock)
    // No frame completed for this long while datagrams kept arriving: one warning.
    std::chrono::milliseconds stall_warning_after{2000};
    // No datagram at all for this long: "no datagram from GROUP:PORT for N s",
    // repeated every quiet_repeat_after while the quiet lasts; 0: never.
    std::chrono::milliseconds quiet_warning_after{0};
    std::chrono::milliseconds quiet_repeat_after{10000};

    capture_raw_multicast_data(const char* group_text, int udp_port);
    ~capture_raw_multicast_data();
    capture_raw_multicast_data(const capture_raw_multicast_data&) = delete;
    capture_raw_multicast_data& operator=(const capture_raw_multicast_data&) = delete;

    // Opens and joins, learns the frame length, allocates the ring and starts
    // the receiver thread. 0 on success, -1 on failure (also when stop_request
    // was set before the first datagram came; then `stopped` is true).
    int start_capture();

    // Consumer: claims the oldest handed-over frame not yet taken and returns
    // its index, or -1 when there is none. The claimed buffer and record stay
    // untouched by the receiver until the next claim. Consumer thread only.
    int claim_frame();

    // Consumer: waits up to `timeout` for a frame and claims it as
    // claim_frame does; -1 when none came or the receiver thread has ended.
    int wait_frame(std::chrono::milliseconds timeout);

    // Sizes the ring for frames of `bytes` bytes without a socket (for tests
    // that feed datagrams by hand): buffers, records, running. Set-up only.
    void allocate_ring(int bytes);

    // Reassembles one datagram (the receiver's step per datagram): drops it
    // when malformed, places its payload, completes and hands over frames.
    // Receiver thread only.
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
    // Reassembly state of the receiver thread.
    bool first = true;
    uint64_t sum = 0;  // payload bytes of the current gid, each byte counted once
    byte_coverage coverage;  // bytes of the current gid received so far
    uint32_t prev_gid = 0;
    bool have_last = false;
    uint32_t last_gid = 0;
    // Since the last completed frame (or the start): when, and what arrived.
    std::chrono::steady_clock::time_point progress_since{};
    struct arrivals {
        uint64_t datagrams = 0, other_length = 0, other_type = 0, malformed = 0, repeated = 0, incomplete = 0;
    } since_progress;
    bool stall_reported = false;
    // Since the last datagram (or the start), and the quiet warnings since.
    std::chrono::steady_clock::time_point last_arrival{};
    int quiet_warnings = 0;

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
