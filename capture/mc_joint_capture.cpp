/*
 * Receives the array's datagrams in two phases that share one socket. On the caller's thread,
 * start_capture joins the group and reads until a datagram announces a usable frame length; that
 * length sizes the ring, and eth_capture_thread then takes over the receiving. There each datagram
 * goes through take_datagram into the ring's producer slot, and a finished frame gets its gid,
 * time and hand record before the hand-over to the consumer. The atomic running ties the threads
 * together: allocate_ring sets it, and stop() or the thread's own fatal exits clear it. Settings
 * and hooks must be in place before start_capture.
 */
#include "mc_joint_capture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "datagram.h"
#include "receive_buffer.h"

namespace {

constexpr int array_frame_bytes = int(array_frame_words * 4);
constexpr uint64_t max_unsized_warnings = 10;  // datagrams skipped before the first frame, reported one by one

void report(const char* step) { std::fprintf(stderr, "%s\n", step); }

}  // namespace

capture_raw_multicast_data::capture_raw_multicast_data(const char* group_text, int udp_port)
{
    settings.group = group_text;
    settings.port = udp_port;
}

capture_raw_multicast_data::~capture_raw_multicast_data()
{
    // A thread that ended by itself after a time-out or error has already cleared running but is
    // still joinable, and destroying a joinable std::thread terminates the program; hence the
    // second branch. The socket is closed after the join, so the thread cannot receive on a closed
    // or reused descriptor.
    if (running.load(std::memory_order_acquire)) {
        stop();
        std::printf("Capture process terminated\n");
    } else if (thread.joinable()) {
        thread.join();
    }
    if (sock >= 0) close(sock);
}

bool capture_raw_multicast_data::stop()
{
    // The flag is cleared before the shutdown, so the woken thread finds it false and leaves
    // quietly. The exchange returns the old value: a second call, or one after the thread gave up
    // by itself, returns false but still joins if needed.
    const bool was_running = running.exchange(false, std::memory_order_acq_rel);
    // Wakes a receive that is waiting for a datagram at once; the receive
    // time-out (wake_interval_ms) would do it a little later.
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    return was_running;
}

void capture_raw_multicast_data::ask_receive_buffer(int bytes)
{
    receive_buffer_granted = request_receive_buffer(sock, bytes);
}

int capture_raw_multicast_data::receive_one(unsigned char* buffer)
{
    // recvfrom overwrites the length with the size of the sender's address, so it is set afresh
    // for each call.
    socklen_t addr_len = sizeof addr_;
    const ssize_t n = recvfrom(sock, buffer, max_datagram_bytes, 0, reinterpret_cast<sockaddr*>(&addr_), &addr_len);
    // 0 is an empty datagram and counts as an arrival; for -1 the callers look in errno for the
    // cause.
    return n < 0 ? -1 : int(n);
}

int capture_raw_multicast_data::start_capture()
{
    report("Opening socket");
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        std::perror("socket");
        return -1;
    }

    report("Socket set to reuse port number");
    const int reuse = 1;
    // Must precede bind: it lets other sockets with the same option share this port on the host.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        std::perror("Reusing ADDR failed");
        return -1;
    }

    // The default buffer holds about one frame: ask for several.
    ask_receive_buffer(settings.receive_buffer_request > 0 ? settings.receive_buffer_request
                                                           : receive_buffer_frames * array_frame_bytes);

    std::memset(&addr_, 0, sizeof addr_);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(uint16_t(settings.port));
    // Binding to any address leaves the choice of group to the membership below, so datagrams sent
    // to this port by other routes can arrive too.
    addr_.sin_addr.s_addr = htonl(INADDR_ANY);
    report("Bind to socket");
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) {
        std::perror("bind");
        return -1;
    }

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(settings.group.c_str());
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    report("Socket set to join multicast group");
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        std::perror("setsockopt");
        return -1;
    }

    // Receives always return within wake_interval_ms, so that a stop is seen
    // while nothing arrives; timeout_s is then counted from the last datagram.
    if (settings.timeout_s > 0) report("Socket set to timeout if no data available");
    // Split into seconds and microseconds: 100 ms gives {0, 100000}, 1500 ms gives {1, 500000}. An
    // interval of 0 would switch the time-out off and let a receive block without limit.
    timeval wake{settings.wake_interval_ms / 1000, (settings.wake_interval_ms % 1000) * 1000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
        std::perror("setsockopt");
        return -1;
    }

    std::unique_ptr<unsigned char[]> datagram(new unsigned char[max_datagram_bytes]);
    const auto waiting_since = std::chrono::steady_clock::now();
    // Quiet time counts from here until a first datagram comes; the thread later carries on with
    // the same value.
    last_arrival_ = waiting_since;
    // Only a well-formed frame-data datagram sizes the ring; anything before
    // it (another packet type, a stray or malformed datagram) is skipped.
    frame_size_check size;
    for (;;) {
        const int length = receive_one(datagram.get());
        watch_quiet(std::chrono::steady_clock::now(), length >= 0);
        if (length >= 0) {
            size = check_first_datagram(datagram.get(), std::size_t(length));
            if (size.verdict == frame_size_verdict::accept) break;
            ++unsized_datagrams;
            // Datagrams 1 to 10 are printed, the tenth with the note that ends the series; from
            // the eleventh on the counter alone moves.
            if (unsized_datagrams <= max_unsized_warnings)
            {
                // Stays empty when the datagram is too short to hold a length or announces zero.
                // The longest text, with a 20-digit number, takes 29 characters and the
                // terminator, so it fits.
                char announced[40] = "";
                if (size.verdict != frame_size_verdict::too_short && size.verdict != frame_size_verdict::zero)
                    std::snprintf(announced, sizeof announced, " (%llu bytes)", (unsigned long long)size.frame_len);
                std::printf("WARNING: skipped datagram %llu before the first frame (%d bytes): %s%s%s\n",
                            (unsigned long long)unsized_datagrams, length, frame_size_text(size.verdict), announced,
                            unsized_datagrams == max_unsized_warnings ? "; further ones are only counted" : "");
            }
            // Checked here as well as after an empty receive: a steady stream of unusable
            // datagrams would otherwise keep the loop from seeing a stop.
            if (stop_request && stop_request->load()) {
                stopped = true;
                return -1;
            }
            continue;
        }
        const int error = errno;
        // Comes before the EINTR test, so that a signal whose handler sets the request ends the
        // wait at once instead of starting another receive.
        if (stop_request && stop_request->load()) {
            stopped = true;
            return -1;
        }
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
            if (settings.timeout_s > 0 &&
                std::chrono::steady_clock::now() - waiting_since >= std::chrono::seconds(settings.timeout_s)) {
                // perror reads errno, which the calls since the receive may have changed.
                errno = error;
                std::perror("recvfrom: timed out");
                timed_out = true;
                return -1;
            }
            continue;
        }
        errno = error;
        std::perror("recvfrom: other error: code ");
        std::printf("%d\r\n", error);
        return -1;
    }

    start_offset = size.start_offset;
    const int bytes = int(size.frame_len);
    // Asks again when the grant holds fewer than four of the real frames: at 206,800 bytes that is
    // below 827,200. The cap of 2^30 keeps the request within an int; frames of 10,000,000 bytes
    // would otherwise ask for 1,920,000,000.
    if (uint64_t(receive_buffer_granted) < 4 * size.frame_len)
        ask_receive_buffer(int(std::min<uint64_t>(receive_buffer_frames * size.frame_len, 1u << 30)));

    // Must come before the thread starts, because the thread's loop ends at once if running is
    // still false.
    allocate_ring(bytes);
    thread = std::thread(eth_capture_thread, this);
    return 0;
}

int handover_buffers(int frame_bytes)
{
    constexpr long long budget = 32ll << 20;
    // 33,554,432 / 206,800 gives 162 buffers. Frames of 8,192 bytes or less reach the upper limit
    // of 4096, and from 11,184,811 bytes on the quotient falls below 3 and is raised to it. A
    // length of 0 counts as 1, which avoids a division by zero.
    return int(std::clamp<long long>(budget / std::max(frame_bytes, 1), 3, 4096));
}

void capture_raw_multicast_data::allocate_ring(int bytes)
{
    frame_len = bytes;
    ring.allocate(settings.n_buffers > 0 ? settings.n_buffers : handover_buffers(bytes), bytes);
    reassembler.reset(uint32_t(bytes));
    progress_since_ = std::chrono::steady_clock::now();
    // Stored last, with release order, so that a thread that reads true with acquire order also
    // sees the ring and the frame length.
    running.store(true, std::memory_order_release);
}

void capture_raw_multicast_data::complete_frame(uint32_t gid)
{
    std::printf("Frame completed gid %u to %d errors: %u\n", gid, ring.producer_index(),
                unsigned(reassembler.skipped));
    // All fields of the slot are filled before hand_over, since afterwards the slot may belong to
    // the consumer.
    frame_slot& slot = ring.producer_slot();
    slot.gid = gid;
    slot.completed_at = std::chrono::steady_clock::now();
    if (record_source) slot.record_age_s = record_source->store_record(slot.record, ring.producer_index());
    if (on_frame) on_frame(this);
    bool first_drop = false;
    ring.hand_over(first_drop);
    if (first_drop)
        std::printf("WARNING: frame gid %u dropped: all %d frame buffers are waiting to be written; "
                    "further drops are counted\n",
                    gid, ring.size());
    // Re-arms the stall warning, which watch_progress gives once per stall.
    stall_reported_ = false;
}

void capture_raw_multicast_data::watch_progress(std::chrono::steady_clock::time_point now)
{
    const frame_reassembler::arrivals& a = reassembler.since_progress();
    // With no datagrams at all there is nothing to explain here; that case belongs to watch_quiet.
    if (stall_reported_ || a.datagrams == 0 || now - progress_since_ < settings.stall_warning_after) return;
    stall_reported_ = true;
    const char* reason = "every frame stays incomplete (datagrams lost or repeated)";
    // The largest count names the reason, and a tie keeps the earlier one. With 3 incomplete, 2
    // repeated and 5 of another length, 5 > 5 fails and the frames count as incomplete; 6 that are
    // not frame data would then win.
    uint64_t most = a.incomplete + a.repeated;
    if (a.other_length > most) {
        most = a.other_length;
        reason = "the datagrams announce another frame length";
    }
    if (a.other_type > most) {
        most = a.other_type;
        reason = "the datagrams are not frame data";
    }
    if (a.malformed > most) reason = "the datagrams are malformed";
    std::printf("WARNING: no frame completed for %.1f s while %llu datagrams arrived: %s (frames of %d bytes "
                "expected; %llu of another length, %llu not frame data, %llu malformed, %llu repeated, %llu frames "
                "incomplete)\n",
                std::chrono::duration<double>(now - progress_since_).count(), (unsigned long long)a.datagrams, reason,
                frame_len, (unsigned long long)a.other_length, (unsigned long long)a.other_type,
                (unsigned long long)a.malformed, (unsigned long long)a.repeated, (unsigned long long)a.incomplete);
}

void capture_raw_multicast_data::watch_quiet(std::chrono::steady_clock::time_point now, bool arrived)
{
    if (settings.quiet_warning_after.count() <= 0) return;
    const auto quiet = now - last_arrival_;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    if (arrived) {
        // Printed before last_arrival_ moves, so the seconds give the length of the gap that just
        // ended.
        if (quiet_warnings_ > 0)
            std::printf("Datagrams from %s:%d again after %lld s\n", settings.group.c_str(), settings.port, seconds);
        quiet_warnings_ = 0;
        last_arrival_ = now;
        return;
    }
    // The threshold rises with each warning: with a first warning after 5 s and repeats every 10
    // s, they come at 5, 15 and 25 s of quiet.
    if (quiet < settings.quiet_warning_after + quiet_warnings_ * settings.quiet_repeat_after) return;
    ++quiet_warnings_;
    std::printf("WARNING: no datagram from %s:%d for %lld s, waiting\n", settings.group.c_str(), settings.port,
                seconds);
}

void capture_raw_multicast_data::take_datagram(const unsigned char* bytes, std::size_t length)
{
    // The slot is asked for again with each datagram, because a hand-over can change which one is
    // being filled.
    if (!reassembler.take(bytes, length, ring.producer_slot().bytes.get(), ring.producer_index())) return;
    complete_frame(reassembler.completed_gid());
    // Taken after complete_frame, so time spent in the hook or the record source does not count
    // towards a stall.
    progress_since_ = std::chrono::steady_clock::now();
}

void eth_capture_thread(void* receiver)
{
    auto* rx = static_cast<capture_raw_multicast_data*>(receiver);
    std::fprintf(stderr, "Starting packet capture from ethernet\n");
    std::unique_ptr<unsigned char[]> datagram(new unsigned char[max_datagram_bytes]);
    auto last_datagram = std::chrono::steady_clock::now();
    while (rx->running.load(std::memory_order_acquire)) {
        const int length = rx->receive_one(datagram.get());
        if (length >= 0) {
            // A receive on a socket that was shut down returns 0, just like an empty datagram; the
            // flag tells them apart.
            if (!rx->running.load(std::memory_order_acquire)) break;  // woken by stop()
            rx->watch_quiet(std::chrono::steady_clock::now(), true);
            if (rx->settings.timeout_s > 0) last_datagram = std::chrono::steady_clock::now();
            rx->take_datagram(datagram.get(), std::size_t(length));
            rx->watch_progress(std::chrono::steady_clock::now());
            continue;
        }
        // Saved before the watchers run, since their printing may change errno.
        const int error = errno;
        if (error == EINTR) continue;
        // Linux reports a receive time-out as EAGAIN (EWOULDBLOCK), never ETIMEDOUT.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
            // Also looked at when nothing arrives, so a stall is reported even if the stream
            // pauses after some datagrams.
            rx->watch_progress(std::chrono::steady_clock::now());
            rx->watch_quiet(std::chrono::steady_clock::now(), false);
            if (rx->settings.timeout_s > 0 &&
                std::chrono::steady_clock::now() - last_datagram >= std::chrono::seconds(rx->settings.timeout_s)) {
                errno = error;
                std::perror("recvfrom: timed out");
                rx->timed_out = true;
                // Cleared by the thread itself, so that wait_frame stops waiting; timed_out is
                // written first, and the release order makes it visible with the flag.
                rx->running.store(false, std::memory_order_release);
                break;
            }
            continue;
        }
        // An error after stop() cleared the flag is part of the shutdown and is not reported.
        if (!rx->running.load(std::memory_order_acquire)) break;  // the socket was shut down by stop()
        errno = error;
        std::perror("recvfrom: other error: code ");
        std::printf("%d\r\n", error);
        rx->running.store(false, std::memory_order_release);
        break;
    }
    // A consumer waiting for a frame learns that none will come.
    rx->ring.wake_consumer();
}
