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

constexpr int array_frame_bytes = 206800;
constexpr uint64_t max_unsized_warnings = 10;  // datagrams skipped before the first frame, reported one by one

void report(const char* step) { std::fprintf(stderr, "%s\n", step); }

}  // namespace

capture_raw_multicast_data::capture_raw_multicast_data(const char* group_text, int udp_port)
    : port(udp_port)
{
    std::snprintf(group, sizeof group, "%s", group_text);
}

capture_raw_multicast_data::~capture_raw_multicast_data()
{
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
    const bool was_running = running.exchange(false, std::memory_order_acq_rel);
    // Wakes a receive that is waiting for a datagram at once; the receive
    // time-out (wake_interval_ms) would do it a little later.
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    return was_running;
}

void capture_raw_multicast_data::ask_receive_buffer(int bytes)
{
    receive_buffer_request = bytes;
    receive_buffer_granted = request_receive_buffer(sock, bytes);
}

int capture_raw_multicast_data::receive_one(unsigned char* buffer)
{
    addr_len = sizeof addr;
    const ssize_t n = recvfrom(sock, buffer, max_datagram_bytes, 0, reinterpret_cast<sockaddr*>(&addr), &addr_len);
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
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        std::perror("Reusing ADDR failed");
        return -1;
    }

    // The default buffer holds about one frame: ask for several.
    ask_receive_buffer(receive_buffer_request > 0 ? receive_buffer_request
                                                      : receive_buffer_frames * array_frame_bytes);

    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    report("Bind to socket");
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        return -1;
    }

    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr(group);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    report("Socket set to join multicast group");
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        std::perror("setsockopt");
        return -1;
    }

    // Receives always return within wake_interval_ms, so that a stop is seen
    // while nothing arrives; timeout_s is then counted from the last datagram.
    if (timeout_s > 0) report("Socket set to timeout if no data available");
    timeval wake{wake_interval_ms / 1000, (wake_interval_ms % 1000) * 1000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
        std::perror("setsockopt");
        return -1;
    }

    std::unique_ptr<unsigned char[]> datagram(new unsigned char[max_datagram_bytes]);
    const auto waiting_since = std::chrono::steady_clock::now();
    last_arrival = waiting_since;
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
            if (unsized_datagrams <= max_unsized_warnings)
            {
                char announced[40] = "";
                if (size.verdict != frame_size_verdict::too_short && size.verdict != frame_size_verdict::zero)
                    std::snprintf(announced, sizeof announced, " (%llu bytes)", (unsigned long long)size.frame_len);
                std::printf("WARNING: skipped datagram %llu before the first frame (%d bytes): %s%s%s\n",
                            (unsigned long long)unsized_datagrams, length, frame_size_text(size.verdict), announced,
                            unsized_datagrams == max_unsized_warnings ? "; further ones are only counted" : "");
            }
            if (stop_request && stop_request->load()) {
                stopped = true;
                return -1;
            }
            continue;
        }
        const int error = errno;
        if (stop_request && stop_request->load()) {
            stopped = true;
            return -1;
        }
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
            if (timeout_s > 0 && std::chrono::steady_clock::now() - waiting_since >= std::chrono::seconds(timeout_s)) {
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
    if (uint64_t(receive_buffer_granted) < 4 * size.frame_len)
        ask_receive_buffer(int(std::min<uint64_t>(receive_buffer_frames * size.frame_len, 1u << 30)));

    allocate_ring(bytes);
    thread = std::thread(eth_capture_thread, this);
    return 0;
}

int handover_buffers(int frame_bytes)
{
    constexpr long long budget = 32ll << 20;
    return int(std::clamp<long long>(budget / std::max(frame_bytes, 1), 3, 4096));
}

void capture_raw_multicast_data::allocate_ring(int bytes)
{
    frame_len = bytes;
    if (n_buffers <= 0) n_buffers = handover_buffers(bytes);
    buffers.clear();
    // Left unwritten: a buffer is handed over only when every byte of its
    // frame has arrived, and touching the whole ring (32 MiB) here would hold
    // the receiver up at the first frames while their datagrams wait.
    for (int i = 0; i < n_buffers; ++i)
        buffers.push_back(std::make_unique_for_overwrite<unsigned char[]>(std::size_t(bytes)));
    records.assign(std::size_t(n_buffers), leap_frame_data_t{});
    gids.assign(std::size_t(n_buffers), 0);
    record_ages.assign(std::size_t(n_buffers), 0.0);
    completed_at.assign(std::size_t(n_buffers), std::chrono::steady_clock::time_point{});
    coverage.resize(uint64_t(bytes));
    skipped = 0;
    progress_since = std::chrono::steady_clock::now();
    running.store(true, std::memory_order_release);
}

int capture_raw_multicast_data::claim_frame()
{
    std::lock_guard<std::mutex> hold(handover_lock);
    if (claimed == handed) return -1;
    const int index = int(claimed % uint64_t(n_buffers));
    ++claimed;
    taken_index.store(index, std::memory_order_release);
    return index;
}

int capture_raw_multicast_data::wait_frame(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold(handover_lock);
    handed_over.wait_for(hold, timeout,
                         [&] { return claimed != handed || !running.load(std::memory_order_acquire); });
    if (claimed == handed) return -1;
    const int index = int(claimed % uint64_t(n_buffers));
    ++claimed;
    taken_index.store(index, std::memory_order_release);
    return index;
}

void capture_raw_multicast_data::complete_frame(uint32_t gid)
{
    if (have_last) skipped = int(uint32_t(skipped) + (gid - last_gid - 1u));
    std::printf("Frame completed gid %u to %d errors: %u\n", gid, write_index, unsigned(skipped));
    gids[std::size_t(write_index)] = gid;
    completed_at[std::size_t(write_index)] = std::chrono::steady_clock::now();
    if (record_source)
        record_ages[std::size_t(write_index)] =
            record_source->store_record(records[std::size_t(write_index)], write_index);
    if (on_frame) on_frame(this);
    bool first_drop = false;
    {
        std::lock_guard<std::mutex> hold(handover_lock);
        // Buffers in use after this hand-over: the queued frames, the one the
        // consumer holds and the next one to fill. When that is more than the
        // ring has, the frame is not handed over and its buffer is filled again.
        const uint64_t held = claimed > 0 ? 1 : 0;
        if (handed + 1 - claimed + held + 1 <= uint64_t(n_buffers)) {
            ready_index.store(write_index, std::memory_order_release);
            ++handed;
            write_index = int(handed % uint64_t(n_buffers));
        } else {
            first_drop = dropped_frames++ == 0;
        }
    }
    handed_over.notify_one();
    if (first_drop)
        std::printf("WARNING: frame gid %u dropped: all %d frame buffers are waiting to be written; "
                    "further drops are counted\n",
                    gid, n_buffers);
    last_gid = gid;
    have_last = true;
    since_progress = {};
    stall_reported = false;
}

void capture_raw_multicast_data::watch_progress(std::chrono::steady_clock::time_point now)
{
    if (stall_reported || since_progress.datagrams == 0 || now - progress_since < stall_warning_after) return;
    stall_reported = true;
    const arrivals& a = since_progress;
    const char* reason = "every frame stays incomplete (datagrams lost or repeated)";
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
                std::chrono::duration<double>(now - progress_since).count(), (unsigned long long)a.datagrams, reason,
                frame_len, (unsigned long long)a.other_length, (unsigned long long)a.other_type,
                (unsigned long long)a.malformed, (unsigned long long)a.repeated, (unsigned long long)a.incomplete);
}

void capture_raw_multicast_data::watch_quiet(std::chrono::steady_clock::time_point now, bool arrived)
{
    if (quiet_warning_after.count() <= 0) return;
    const auto quiet = now - last_arrival;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    if (arrived) {
        if (quiet_warnings > 0) std::printf("Datagrams from %s:%d again after %lld s\n", group, port, seconds);
        quiet_warnings = 0;
        last_arrival = now;
        return;
    }
    if (quiet < quiet_warning_after + quiet_warnings * quiet_repeat_after) return;
    ++quiet_warnings;
    std::printf("WARNING: no datagram from %s:%d for %lld s, waiting\n", group, port, seconds);
}

void capture_raw_multicast_data::take_datagram(const unsigned char* bytes, std::size_t length)
{
    ++since_progress.datagrams;
    const datagram_check check = check_datagram(bytes, length, uint32_t(frame_len));
    if (check.verdict != datagram_verdict::accept && check.verdict != datagram_verdict::other_type) {
        ++dropped_datagrams;
        if (check.verdict == datagram_verdict::length_mismatch) ++since_progress.other_length;
        else ++since_progress.malformed;
        return;
    }
    if (check.verdict == datagram_verdict::other_type) ++since_progress.other_type;
    const uint32_t gid = check.gid;
    // A late repeat of the frame just completed would start it afresh.
    if (check.verdict == datagram_verdict::accept && have_last && gid == last_gid && gid == prev_gid && sum == 0) {
        ++repeated_datagrams;
        ++since_progress.repeated;
        return;
    }
    if (!first && gid != prev_gid && sum != 0) {
        std::printf("Error in capture of gid %u to %d\n", prev_gid, write_index);
        ++incomplete_frames;
        ++since_progress.incomplete;
    }
    if (first || gid != prev_gid) {
        if (sum != 0) coverage.clear();
        sum = 0;
    }
    prev_gid = gid;
    first = false;
    if (check.verdict != datagram_verdict::accept || check.payload_bytes == 0) return;

    const uint64_t begin = check.payload_offset;
    const uint64_t end = begin + check.payload_bytes;
    if (!coverage.is_clear(begin, end)) {
        ++repeated_datagrams;
        ++since_progress.repeated;
        return;
    }
    coverage.mark(begin, end);
    std::memcpy(buffers[std::size_t(write_index)].get() + begin, bytes + datagram_header_bytes, check.payload_bytes);
    sum += check.payload_bytes;
    if (sum == uint64_t(frame_len)) {
        complete_frame(gid);
        progress_since = std::chrono::steady_clock::now();
        coverage.clear();
        sum = 0;
    }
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
            if (!rx->running.load(std::memory_order_acquire)) break;  // woken by stop()
            rx->watch_quiet(std::chrono::steady_clock::now(), true);
            if (rx->timeout_s > 0) last_datagram = std::chrono::steady_clock::now();
            rx->take_datagram(datagram.get(), std::size_t(length));
            rx->watch_progress(std::chrono::steady_clock::now());
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // Linux reports a receive time-out as EAGAIN (EWOULDBLOCK), never ETIMEDOUT.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
            rx->watch_progress(std::chrono::steady_clock::now());
            rx->watch_quiet(std::chrono::steady_clock::now(), false);
            if (rx->timeout_s > 0 &&
                std::chrono::steady_clock::now() - last_datagram >= std::chrono::seconds(rx->timeout_s)) {
                errno = error;
                std::perror("recvfrom: timed out");
                rx->timed_out = true;
                rx->running.store(false, std::memory_order_release);
                break;
            }
            continue;
        }
        if (!rx->running.load(std::memory_order_acquire)) break;  // the socket was shut down by stop()
        errno = error;
        std::perror("recvfrom: other error: code ");
        std::printf("%d\r\n", error);
        rx->running.store(false, std::memory_order_release);
        break;
    }
    // A consumer waiting for a frame learns that none will come.
    { std::lock_guard<std::mutex> hold(rx->handover_lock); }
    rx->handed_over.notify_all();
}
