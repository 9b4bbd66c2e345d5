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
    int length;
    for (;;) {
        length = receive_one(datagram.get());
        if (length >= 0) break;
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

    const frame_size_check size = check_first_datagram(datagram.get(), std::size_t(length));
    if (size.verdict != frame_size_verdict::accept) {
        std::fprintf(stderr, "ERROR: the first datagram (%d bytes) %s (%llu bytes); the frame ring is not sized from it\n",
                     length, frame_size_text(size.verdict), (unsigned long long)size.frame_len);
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

void capture_raw_multicast_data::allocate_ring(int bytes)
{
    frame_len = bytes;
    buffers.clear();
    for (int i = 0; i < n_buffers; ++i) buffers.emplace_back(new unsigned char[std::size_t(bytes)]());
    records.assign(std::size_t(n_buffers), leap_frame_data_t{});
    coverage.resize(uint64_t(bytes));
    skipped = 0;
    running.store(true, std::memory_order_release);
}

int capture_raw_multicast_data::claim_frame()
{
    const int ready = ready_index.load(std::memory_order_acquire);
    if (ready == -1 || ready == taken_index.load(std::memory_order_relaxed)) return -1;
    std::lock_guard<std::mutex> hold(handover_lock);
    const int newest = ready_index.load(std::memory_order_acquire);
    taken_index.store(newest, std::memory_order_release);
    return newest;
}

void capture_raw_multicast_data::complete_frame(uint32_t gid)
{
    if (have_last) skipped = int(uint32_t(skipped) + (gid - last_gid - 1u));
    std::printf("Frame completed gid %u to %d errors: %u\n", gid, write_index, unsigned(skipped));
    if (on_frame) on_frame(this);
    const int next = write_index + 1 == n_buffers ? 0 : write_index + 1;
    {
        std::lock_guard<std::mutex> hold(handover_lock);
        // When the consumer holds the next buffer the ring is full: this frame
        // is not handed over and its buffer is filled again.
        if (next != taken_index.load(std::memory_order_acquire)) {
            ready_index.store(write_index, std::memory_order_release);
            write_index = next;
        }
    }
    last_gid = gid;
    have_last = true;
}

void capture_raw_multicast_data::take_datagram(const unsigned char* bytes, std::size_t length)
{
    const datagram_check check = check_datagram(bytes, length, uint32_t(frame_len));
    if (check.verdict != datagram_verdict::accept && check.verdict != datagram_verdict::other_type) {
        ++dropped_datagrams;
        return;
    }
    const uint32_t gid = check.gid;
    // A late repeat of the frame just completed would start it afresh.
    if (check.verdict == datagram_verdict::accept && have_last && gid == last_gid && gid == prev_gid && sum == 0) {
        ++repeated_datagrams;
        return;
    }
    if (!first && gid != prev_gid && sum != 0)
        std::printf("Error in capture of gid %u to %d\n", prev_gid, write_index);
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
        return;
    }
    coverage.mark(begin, end);
    std::memcpy(buffers[std::size_t(write_index)].get() + begin, bytes + datagram_header_bytes, check.payload_bytes);
    sum += check.payload_bytes;
    if (sum == uint64_t(frame_len)) {
        complete_frame(gid);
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
            if (rx->timeout_s > 0) last_datagram = std::chrono::steady_clock::now();
            rx->take_datagram(datagram.get(), std::size_t(length));
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        // Linux reports a receive time-out as EAGAIN (EWOULDBLOCK), never ETIMEDOUT.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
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
}
