// Drives the multicast receiver on loopback at a chosen frame rate for a
// while and reports the frames lost and the receiver thread's CPU time.
// Run it inside a private network namespace (receiver_bench.sh does).
// Usage: receiver_rate -b payload_bytes -R frames_per_s -t seconds [-w words] [-j senders]
// Loopback delivery costs the sender more than the receiver, so several
// sender threads share each frame's datagrams; a frame starts only when all
// of them have sent their share of the previous one.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "datagram_sender.h"
#include "mc_joint_capture.h"

namespace {

std::atomic<long long> completed{0};

void count_frame(capture_raw_multicast_data*) { completed.fetch_add(1, std::memory_order_relaxed); }

// Datagrams the kernel dropped because a socket's receive buffer was full.
long long receive_buffer_drops()
{
    std::FILE* f = std::fopen("/proc/net/snmp", "r");
    if (!f) return -1;
    char line[512];
    long long drops = -1;
    bool header_seen = false;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Udp: ", 5) == 0) {
            if (!header_seen) {
                header_seen = true;
                continue;
            }
            long long v[5];
            if (std::sscanf(line + 5, "%lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) drops = v[4];
            break;
        }
    std::fclose(f);
    return drops;
}

double thread_cpu_seconds(pthread_t thread)
{
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv)
{
    stream_settings s;
    s.group = "239.0.0.1";
    s.port = 6011;
    double seconds = 10;
    uint32_t words = 51700;
    int senders = 1;
    int c;
    while ((c = getopt(argc, argv, "b:R:t:w:j:")) != -1) {
        switch (c) {
        case 'b': s.payload_bytes = uint32_t(std::atoi(optarg)); break;
        case 'R': s.frames_per_s = std::atof(optarg); break;
        case 't': seconds = std::atof(optarg); break;
        case 'w': words = uint32_t(std::atoi(optarg)); break;
        case 'j': senders = std::atoi(optarg); break;
        default: std::fprintf(stderr, "usage: receiver_rate -b bytes -R rate -t seconds [-w words]\n"); return 2;
        }
    }
    if (s.payload_bytes == 0 || s.frames_per_s <= 0 || seconds <= 0 || words == 0 || senders < 1) return 2;
    const uint32_t frame_bytes = words * 4;
    // The receiver's progress lines are part of its work; they go nowhere here.
    if (!std::freopen("/dev/null", "w", stdout)) return 2;

    std::vector<unsigned char> frame(frame_bytes);
    std::mt19937 rng(1);
    for (auto& b : frame) b = (unsigned char)rng();
    const long long drops_before = receive_buffer_drops();
    const std::vector<std::vector<unsigned char>> datagrams = frame_datagrams(frame.data(), frame_bytes, 0, 0, s);

    const long long frames = (long long)(seconds * s.frames_per_s) + 1;  // + the one that sizes the ring
    std::atomic<bool> sending_done{false};
    std::atomic<long long> sent{0};
    double send_seconds = 0;
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);  // the receiver joins first
    std::barrier frame_sent(senders);
    std::vector<std::thread> sender_threads;
    for (int t = 0; t < senders; ++t)
        sender_threads.emplace_back([&, t] {
            datagram_sender out(s);
            if (!out.ok()) {
                std::fprintf(stderr, "%s\n", out.error.c_str());
                std::exit(1);
            }
            std::vector<std::vector<unsigned char>> share;
            for (std::size_t k = std::size_t(t); k < datagrams.size(); k += std::size_t(senders)) share.push_back(datagrams[k]);
            const std::chrono::duration<double> period(1.0 / s.frames_per_s);
            for (long long f = 0; f < frames; ++f) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * double(f)));
                const uint32_t gid = uint32_t(f + 1);
                for (auto& d : share)
                    for (int i = 0; i < 4; ++i) d[std::size_t(i)] = (unsigned char)(gid >> (8 * i));
                if (!out.send_all(share)) {
                    std::fprintf(stderr, "%s\n", out.error.c_str());
                    std::exit(1);
                }
                frame_sent.arrive_and_wait();
                if (t == 0) ++sent;
            }
            if (t == 0) {
                send_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                sending_done = true;
            }
        });

    capture_raw_multicast_data rx(s.group.c_str(), s.port);
    rx.on_frame = count_frame;
    if (rx.start_capture() != 0) return 1;
    const double cpu_start = thread_cpu_seconds(rx.thread.native_handle());
    const auto wall_start = std::chrono::steady_clock::now();
    long long claimed = 0;
    std::chrono::steady_clock::time_point drained{};
    for (;;) {  // the driver's wait for the next frame
        if (rx.wait_frame(std::chrono::milliseconds(50)) >= 0) ++claimed;
        if (sending_done.load()) {
            if (drained == std::chrono::steady_clock::time_point{}) drained = std::chrono::steady_clock::now();
            else if (std::chrono::steady_clock::now() - drained > std::chrono::milliseconds(300)) break;
        }
    }
    const double wall = std::chrono::duration<double>(drained - wall_start).count();
    const double cpu = thread_cpu_seconds(rx.thread.native_handle()) - cpu_start;
    for (auto& t : sender_threads) t.join();
    rx.stop();
    const long long lost = sent.load() - 1 - completed.load();
    std::fprintf(stderr,
                 "senders %d  payload %6u B  rate %8.0f frames/s  sent %7lld (%.0f frames/s reached)  completed %7lld  lost %5lld  "
                 "gid gaps %d  dropped %llu  queue full %llu  receiver CPU %5.1f %% of a core  receive buffer %d B, overflowed by %lld datagrams\n",
                 senders, s.payload_bytes, s.frames_per_s, sent.load(), double(sent.load()) / send_seconds, completed.load(), lost,
                 rx.reassembler.skipped, (unsigned long long)rx.reassembler.dropped_datagrams, (unsigned long long)rx.ring.dropped(), 100.0 * cpu / wall, rx.receive_buffer_granted,
                 receive_buffer_drops() - drops_before);
    return lost == 0 ? 0 : 3;
}
