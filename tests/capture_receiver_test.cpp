// The receiver without a socket: datagram checks, reassembly, losses,
// repeats, malformed datagrams and the ring's hand-over, fed by hand.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_coverage.h"
#include "datagram.h"
#include "frame_ring.h"
#include "mc_joint_capture.h"
#include "receive_buffer.h"
#include "test_support.h"

namespace {

using test_support::count_of;
using bytes = std::vector<unsigned char>;

void put(bytes& d, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) d[at + std::size_t(i)] = (unsigned char)(v >> (8 * i));
}

bytes datagram(uint32_t gid, uint32_t type, uint32_t a, uint32_t b, uint32_t offset, std::size_t payload,
               unsigned char fill = 0, uint32_t start = 0)
{
    bytes d(40 + payload, fill);
    std::memset(d.data(), 0, 40);
    put(d, 0, gid);
    put(d, 4, type);
    put(d, 8, a);
    put(d, 12, b);
    put(d, 24, offset);
    put(d, 36, start);
    return d;
}

// A frame's bytes: a pattern that differs from gid to gid and byte to byte.
bytes frame_bytes(uint32_t gid, uint32_t n)
{
    bytes f(n);
    for (uint32_t i = 0; i < n; ++i) f[i] = (unsigned char)(gid * 131u + i * 7u + (i >> 8));
    return f;
}

// The datagrams of one frame, `piece` payload bytes each, in order.
std::vector<bytes> frame_datagrams(uint32_t gid, uint32_t n, uint32_t piece)
{
    const bytes f = frame_bytes(gid, n);
    std::vector<bytes> out;
    for (uint32_t at = 0; at < n; at += piece) {
        const uint32_t len = std::min(piece, n - at);
        bytes d = datagram(gid, 2, 4, n / 4, at, len);
        std::memcpy(d.data() + 40, f.data() + at, len);
        out.push_back(d);
    }
    return out;
}

constexpr uint32_t frame_len = 4000;
constexpr uint32_t piece = 1000;

// A receiver with its ring but no socket, fed by the test on its own thread.
struct fed_receiver {
    capture_raw_multicast_data rx{"239.0.0.1", 6001};
    // n_buffers 0: the ring the receiver chooses for the frame length.
    explicit fed_receiver(int n_buffers = 0)
    {
        rx.settings.n_buffers = n_buffers;
        rx.allocate_ring(int(frame_len));
    }
    ~fed_receiver() { rx.running = false; }
    void feed(const bytes& d) { rx.take_datagram(d.data(), d.size()); }
    void feed(const std::vector<bytes>& ds)
    {
        for (const auto& d : ds) feed(d);
    }
    bytes claimed(int i) const
    {
        return bytes(rx.ring.slot(i).bytes.get(), rx.ring.slot(i).bytes.get() + frame_len);
    }
    // Claims every handed-over frame, in the order the consumer gets them.
    std::vector<bytes> claim_all()
    {
        std::vector<bytes> out;
        for (int i = rx.ring.claim(); i >= 0; i = rx.ring.claim()) out.push_back(claimed(i));
        return out;
    }
};

}  // namespace

TEST(DatagramCheck, AcceptsOnlyWhatFitsTheFrame)
{
    struct row {
        const char* what;
        bytes d;
        datagram_verdict verdict;
    };
    bytes short_one = datagram(7, 2, 4, 1000, 0, 0);
    short_one.resize(39);
    const row rows[] = {
        {"header only", datagram(7, 2, 4, 1000, 0, 0), datagram_verdict::accept},
        {"ends at the frame's last byte", datagram(7, 2, 4, 1000, 3000, 1000), datagram_verdict::accept},
        {"39 bytes", short_one, datagram_verdict::too_short},
        {"empty", bytes{}, datagram_verdict::too_short},
        {"one byte past the end", datagram(7, 2, 4, 1000, 3001, 1000), datagram_verdict::outside_frame},
        {"offset near 2^32 wrapping in 32 bits", datagram(7, 2, 4, 1000, 0xfffffff0u, 32), datagram_verdict::outside_frame},
        {"offset 2^32 - 1, no payload", datagram(7, 2, 4, 1000, 0xffffffffu, 0), datagram_verdict::outside_frame},
        {"other frame length", datagram(7, 2, 4, 1001, 0, 10), datagram_verdict::length_mismatch},
        {"product equal only in 32 bits", datagram(7, 2, 2, 0x80000000u + 2000, 0, 10), datagram_verdict::length_mismatch},
        {"other packet type, wrong length", datagram(7, 3, 1, 1, 0xffffffffu, 10), datagram_verdict::other_type},
    };
    for (const row& r : rows) {
        const datagram_check c = check_datagram(r.d.data(), r.d.size(), frame_len);
        EXPECT_EQ(c.verdict, r.verdict) << r.what << ": " << verdict_text(c.verdict);
        if (r.verdict != datagram_verdict::too_short) {
            EXPECT_EQ(c.gid, 7u) << r.what;
        }
    }
    const bytes last = datagram(7, 2, 4, 1000, 3000, 1000);
    const datagram_check c = check_datagram(last.data(), last.size(), frame_len);
    EXPECT_EQ(c.payload_offset, 3000u);
    EXPECT_EQ(c.payload_bytes, 1000u);
}

TEST(DatagramCheck, FirstDatagramSizesTheRingOnlyWhenSane)
{
    struct row {
        uint32_t a, b;
        frame_size_verdict verdict;
    };
    const row rows[] = {
        {4, 51700, frame_size_verdict::accept},
        {0, 51700, frame_size_verdict::zero},
        {3, 5, frame_size_verdict::not_words},
        {4, 16u << 20, frame_size_verdict::accept},           // exactly 64 MiB
        {4, (16u << 20) + 1, frame_size_verdict::too_large},
        {0x10000, 0x10000, frame_size_verdict::too_large},    // 2^32, 0 in 32 bits
        {0xffffffffu, 0xffffffffu, frame_size_verdict::not_words},
    };
    for (const row& r : rows) {
        const bytes d = datagram(1, 2, r.a, r.b, 0, 0, 0, 123);
        const frame_size_check c = check_first_datagram(d.data(), d.size());
        EXPECT_EQ(c.verdict, r.verdict) << r.a << " x " << r.b << ": " << frame_size_text(c.verdict);
        EXPECT_EQ(c.start_offset, 123u);
    }
    const bytes d = datagram(1, 2, 4, 100, 0, 0);
    EXPECT_EQ(check_first_datagram(d.data(), 39).verdict, frame_size_verdict::too_short);
    // Another packet type never sizes the ring, whatever length it announces.
    const bytes other = datagram(1, 5, 4, 100, 0, 0);
    EXPECT_EQ(check_first_datagram(other.data(), other.size()).verdict, frame_size_verdict::other_type);
}

TEST(ByteCoverage, AgreesWithAPlainTableOfBytes)
{
    std::mt19937 rng(5);
    for (uint64_t size : {1ull, 63ull, 64ull, 65ull, 1000ull}) {
        byte_coverage cov;
        cov.resize(size);
        std::vector<bool> plain(size, false);
        for (int step = 0; step < 400; ++step) {
            const uint64_t begin = rng() % size;
            const uint64_t end = begin + 1 + rng() % std::min<uint64_t>(size - begin, 130);
            bool clear = true;
            for (uint64_t i = begin; i < end; ++i) clear = clear && !plain[i];
            ASSERT_EQ(cov.is_clear(begin, end), clear) << size << " [" << begin << ", " << end << ")";
            if (clear && rng() % 2) {
                cov.mark(begin, end);
                for (uint64_t i = begin; i < end; ++i) plain[i] = true;
            }
            if (step % 97 == 0) {
                cov.clear();
                plain.assign(size, false);
            }
        }
    }
}

TEST(Reassembly, FramesCompleteInAnyOrderAndAreHandedOver)
{
    fed_receiver f;
    testing::internal::CaptureStdout();
    f.feed(frame_datagrams(10, frame_len, piece));
    std::vector<bytes> second = frame_datagrams(11, frame_len, piece);
    std::swap(second[0], second[3]);
    std::swap(second[1], second[2]);
    f.feed(second);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Frame completed gid 10 to 0 errors: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame completed gid 11 to 1 errors: 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error in capture"), std::string::npos) << out;
    const std::vector<bytes> frames = f.claim_all();  // in order, then nothing new
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frame_bytes(10, frame_len));
    EXPECT_EQ(frames[1], frame_bytes(11, frame_len));
    EXPECT_EQ(f.rx.reassembler.skipped, 0);
}

TEST(Reassembly, LostDatagramDropsItsFrameAndGapsCountAsSkipped)
{
    fed_receiver f;
    testing::internal::CaptureStdout();
    f.feed(frame_datagrams(10, frame_len, piece));
    std::vector<bytes> lossy = frame_datagrams(11, frame_len, piece);
    lossy.erase(lossy.begin() + 2);
    f.feed(lossy);
    f.feed(frame_datagrams(12, frame_len, piece));
    f.feed(frame_datagrams(15, frame_len, piece));  // 13 and 14 never seen
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error in capture of gid 11 to 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame completed gid 12 to 1 errors: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame completed gid 15 to 2 errors: 3\n"), std::string::npos) << out;
    EXPECT_EQ(f.rx.reassembler.skipped, 3);
    EXPECT_EQ(f.rx.reassembler.incomplete_frames, 1u);
    const std::vector<bytes> frames = f.claim_all();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], frame_bytes(15, frame_len));
}

TEST(Reassembly, RepeatedDatagramsNeitherSpoilNorFakeAFrame)
{
    fed_receiver f;
    testing::internal::CaptureStdout();
    // A duplicate in the middle: the frame completes from the first copies.
    std::vector<bytes> twice = frame_datagrams(20, frame_len, piece);
    twice.insert(twice.begin() + 2, twice[1]);
    twice.push_back(twice[0]);  // and a late one after the frame completed
    f.feed(twice);
    EXPECT_EQ(f.claim_all(), std::vector<bytes>{frame_bytes(20, frame_len)});
    // A lost datagram whose place a repeat would fill by byte count: no frame.
    std::vector<bytes> holed = frame_datagrams(21, frame_len, piece);
    holed[3] = holed[2];
    f.feed(holed);
    f.feed(frame_datagrams(22, frame_len, piece));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Frame completed gid 21"), std::string::npos) << out;
    EXPECT_NE(out.find("Error in capture of gid 21"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error in capture of gid 20"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "Frame completed gid 20 "), 1) << out;
    EXPECT_EQ(f.rx.reassembler.repeated_datagrams, 3u);
    EXPECT_EQ(f.claim_all(), std::vector<bytes>{frame_bytes(22, frame_len)});
}

TEST(Reassembly, MalformedDatagramsChangeNothing)
{
    fed_receiver f;
    testing::internal::CaptureStdout();
    f.feed(frame_datagrams(30, frame_len, piece));
    std::vector<bytes> mixed = frame_datagrams(31, frame_len, piece);
    bytes short_one = datagram(99, 2, 4, frame_len / 4, 0, 0);
    short_one.resize(12);
    const std::vector<bytes> junk = {
        short_one,
        datagram(31, 2, 4, frame_len / 4, frame_len - 8, 64, 0xee),
        datagram(31, 2, 4, frame_len / 4, 0xfffffff0u, 40, 0xee),
        datagram(31, 2, 4, frame_len / 4 + 1, 0, 64, 0xee),
        datagram(31, 2, 2, 0x80000000u + frame_len / 2, 0, 64, 0xee),
        datagram(77, 2, 4, frame_len / 4 + 8, 0, 64, 0xee),  // another gid, malformed: not a new frame
    };
    mixed.insert(mixed.begin() + 1, junk.begin(), junk.end());
    f.feed(mixed);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Error in capture"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame completed gid 31 to 1 errors: 0\n"), std::string::npos) << out;
    EXPECT_EQ(f.rx.reassembler.dropped_datagrams, junk.size());
    const std::vector<bytes> frames = f.claim_all();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], frame_bytes(31, frame_len));
    // The previous frame's buffer was not touched either.
    EXPECT_EQ(f.claimed(0), frame_bytes(30, frame_len));
}

TEST(Reassembly, OtherPacketTypesAreNotStoredButTheirGidCounts)
{
    fed_receiver f;
    testing::internal::CaptureStdout();
    std::vector<bytes> split = frame_datagrams(40, frame_len, piece);
    f.feed(split[0]);
    f.feed(split[1]);
    f.feed(datagram(41, 5, 0, 0, 0, 100));  // another type with a new gid ends frame 40
    f.feed(split[2]);
    f.feed(split[3]);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error in capture of gid 40 to 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Frame completed"), std::string::npos) << out;
    EXPECT_EQ(f.rx.reassembler.dropped_datagrams, 0u);
}

// Three buffers: two frames wait while one is filled; the consumer holds the
// buffer it claimed last. Frames that find no free buffer are dropped and
// counted, with one warning; the others come out in the order they completed.
TEST(Ring, QueueHandsFramesOverInOrderAndCountsThoseItCannotHold)
{
    fed_receiver f(3);
    testing::internal::CaptureStdout();
    f.feed(frame_datagrams(1, frame_len, piece));  // buffer 0
    f.feed(frame_datagrams(2, frame_len, piece));  // buffer 1
    f.feed(frame_datagrams(3, frame_len, piece));  // buffer 2: next would be 0, which waits: dropped
    ASSERT_EQ(f.rx.ring.claim(), 0);             // the oldest; the consumer holds 0
    EXPECT_EQ(f.claimed(0), frame_bytes(1, frame_len));
    f.feed(frame_datagrams(4, frame_len, piece));  // buffer 2 again: next is 0, held: dropped
    ASSERT_EQ(f.rx.ring.claim(), 1);             // 0 is free again
    EXPECT_EQ(f.claimed(1), frame_bytes(2, frame_len));
    f.feed(frame_datagrams(5, frame_len, piece));  // buffer 2, handed over; filling goes on in 0
    EXPECT_EQ(f.rx.ring.producer_index(), 0);
    ASSERT_EQ(f.rx.ring.claim(), 2);
    EXPECT_EQ(f.claimed(2), frame_bytes(5, frame_len));
    EXPECT_EQ(f.rx.ring.claim(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.rx.ring.dropped(), 2u);
    EXPECT_EQ(count_of(out, "WARNING: frame gid 3 dropped: all 3 frame buffers are waiting to be written"), 1) << out;
    EXPECT_EQ(count_of(out, "WARNING: frame gid"), 1) << out;
    EXPECT_EQ(f.rx.reassembler.skipped, 0);  // frames lost to a full ring are not gaps in gid
}

// Stands in for the tracker: its record names the tracking frame current now.
struct counting_source : frame_record_source {
    uint32_t tracking_frame = 0;
    double store_record(leap_frame_data_t& slot, int) override
    {
        slot = leap_frame_data_t{};
        slot.frame_id = tracking_frame;
        return 0.25;
    }
};

// Each frame carries the record current when its last datagram came, not
// the one current when the consumer claims it, even from a later frame's
// first datagrams on; a frame that completes never asks again.
TEST(Ring, EachFrameKeepsTheRecordOfItsCompletion)
{
    fed_receiver f(4);
    counting_source source;
    f.rx.record_source = &source;
    testing::internal::CaptureStdout();
    std::vector<bytes> second = frame_datagrams(2, frame_len, piece);
    source.tracking_frame = 100;
    f.feed(frame_datagrams(1, frame_len, piece));
    f.feed(second[0]);
    source.tracking_frame = 101;
    f.feed(std::vector<bytes>(second.begin() + 1, second.end()));
    source.tracking_frame = 102;
    f.feed(frame_datagrams(3, frame_len, piece)[0]);  // incomplete
    source.tracking_frame = 103;
    testing::internal::GetCapturedStdout();
    const uint32_t expected[] = {100, 101};
    for (uint32_t id : expected) {
        const int i = f.rx.ring.claim();
        ASSERT_GE(i, 0);
        EXPECT_EQ(f.rx.ring.slot(i).record.frame_id, id);
        EXPECT_EQ(f.rx.ring.slot(i).record_age_s, 0.25);
    }
    EXPECT_EQ(f.rx.ring.claim(), -1);
}

// The ring the receiver chooses holds a long burst with no consumer (a
// stalled writer) and gives every frame back in order.
TEST(Ring, ChosenRingAbsorbsABurstWithoutLoss)
{
    EXPECT_EQ(handover_buffers(206800), 162);  // 1.7 s of the array's frames in 32 MiB
    EXPECT_EQ(handover_buffers(64 << 20), 3);
    EXPECT_EQ(handover_buffers(4), 4096);
    fed_receiver f;
    ASSERT_EQ(f.rx.ring.size(), handover_buffers(int(frame_len)));
    const uint32_t burst = uint32_t(f.rx.ring.size()) - 1;
    testing::internal::CaptureStdout();
    for (uint32_t g = 1; g <= burst; ++g) f.feed(frame_datagrams(g, frame_len, piece));
    const std::vector<bytes> frames = f.claim_all();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.rx.ring.dropped(), 0u);
    ASSERT_EQ(frames.size(), burst);
    for (uint32_t g = 1; g <= burst; ++g) EXPECT_EQ(frames[g - 1], frame_bytes(g, frame_len)) << g;
}

// The consumer sleeps until a frame is handed over or its time is up.
TEST(Ring, WaitingConsumerWakesAtTheHandOver)
{
    fed_receiver f;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.rx.wait_frame(std::chrono::milliseconds(50)), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    testing::internal::CaptureStdout();
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.feed(frame_datagrams(7, frame_len, piece));
    });
    const auto waiting = std::chrono::steady_clock::now();
    const int i = f.rx.wait_frame(std::chrono::seconds(20));
    const auto waited = std::chrono::steady_clock::now() - waiting;
    producer.join();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(i, 0);
    EXPECT_EQ(f.claimed(i), frame_bytes(7, frame_len));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// Datagrams that never make a frame: one warning after the stall time with
// the likeliest reason and the counts; again only after a frame completed.
TEST(Ring, DatagramsWithoutAFrameAreReportedOnce)
{
    fed_receiver f;
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    testing::internal::CaptureStdout();
    f.rx.watch_progress(later);  // nothing arrived: nothing to say
    for (int k = 0; k < 5; ++k) f.feed(datagram(uint32_t(k), 2, 4, frame_len / 4 + 1, 0, 100));
    f.feed(datagram(9, 7, 0, 0, 0, 10));
    f.rx.watch_progress(std::chrono::steady_clock::now());  // not yet 2 s
    f.rx.watch_progress(later);
    f.rx.watch_progress(later + std::chrono::seconds(5));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "WARNING: no frame completed"), 1) << out;
    EXPECT_NE(out.find("while 6 datagrams arrived: the datagrams announce another frame length (frames of 4000 bytes "
                       "expected; 5 of another length, 1 not frame data, 0 malformed, 0 repeated, 0 frames incomplete)"),
              std::string::npos)
        << out;

    testing::internal::CaptureStdout();
    f.feed(frame_datagrams(20, frame_len, piece));
    for (uint32_t g = 21; g < 25; ++g) f.feed(frame_datagrams(g, frame_len, piece)[0]);  // each frame incomplete
    f.rx.watch_progress(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("every frame stays incomplete"), std::string::npos) << out;
    EXPECT_NE(out.find("3 frames incomplete)"), std::string::npos) << out;
}

// A producer thread that completes frames as fast as it can, and a slow
// consumer: every claimed buffer holds one whole frame, unchanged while held.
TEST(Ring, SlowConsumerSeesDroppedFramesButNeverAMixedOne)
{
    fed_receiver f(3);
    constexpr uint32_t frames = 20000;
    std::vector<std::vector<bytes>> stream;
    for (uint32_t g = 1; g <= 64; ++g) stream.push_back(frame_datagrams(g, frame_len, piece));
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    std::thread producer([&] {
        for (uint32_t n = 0; n < frames; ++n) f.feed(stream[n % stream.size()]);
        done = true;
    });
    int claims = 0, bad = 0;
    while (!done.load()) {
        const int i = f.rx.ring.claim();
        if (i < 0) continue;
        ++claims;
        const bytes first_look = f.claimed(i);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // slow work on the held buffer
        const bytes second_look = f.claimed(i);
        bool whole = false;
        for (uint32_t g = 1; g <= 64; ++g)
            if (first_look == frame_bytes(g, frame_len)) whole = true;
        if (!whole || first_look != second_look) ++bad;
    }
    producer.join();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(claims, 0);
    EXPECT_LT(claims, int(frames));  // the consumer was too slow: frames were dropped
    EXPECT_EQ(bad, 0);
}

// Without the right to pass net.core.rmem_max, a request beyond it is granted
// in part, and the receiver says so. The check runs in a child process that
// has given up that right (CAP_NET_ADMIN), on a socket that is never bound.
TEST(ReceiveBuffer, WarnsWhenTheSystemGrantsLessThanAsked)
{
    test_support::temp_dir dir;
    const std::string err_path = dir.file("stderr.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) _exit(2);
        caps[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        if (syscall(SYS_capset, &header, caps) != 0) _exit(3);
        if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(4);
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        const int asked = 1 << 30;
        const int granted = request_receive_buffer(sock, asked);
        std::fflush(stderr);
        _exit(granted > 0 && granted < asked ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string err = test_support::read_text(err_path);
    EXPECT_NE(err.find("WARNING: socket receive buffer is "), std::string::npos) << err;
    EXPECT_NE(err.find(", asked for 1073741824; frames may be lost (raise net.core.rmem_max)"), std::string::npos) << err;
}

namespace {

// Runs `check` in a child process inside a fresh network namespace (loopback
// up, 239.0.0.0/8 routed to it), its standard error in `err_path`; returns
// the child's exit status, or -1 when no namespace could be made.
template <class Check>
int in_private_network(const std::string& err_path, Check check)
{
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int flags = geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
        if (unshare(flags) != 0) _exit(100);
        if (std::system("ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo") != 0)
            _exit(100);
        if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(101);
        const int status = check();
        std::fflush(stderr);
        _exit(status);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// Receive time-outs come back as EAGAIN: with timeout_s the wait for the
// first datagram ends as a time-out; without it a stop request ends it.
TEST(ReceiverSocket, FirstWaitEndsOnTimeOutOrStopRequest)
{
    test_support::temp_dir dir;
    const int timed = in_private_network(dir.file("timeout.txt"), [] {
        capture_raw_multicast_data rx("239.0.0.1", 6001);
        rx.settings.timeout_s = 1;
        const int r = rx.start_capture();
        return r == -1 && rx.timed_out && !rx.stopped ? 0 : 1;
    });
    if (timed == -1) GTEST_SKIP() << "no private network namespace can be created here";
    EXPECT_EQ(timed, 0);
    const std::string timeout_err = test_support::read_text(dir.file("timeout.txt"));
    EXPECT_NE(timeout_err.find("Socket set to timeout if no data available\n"), std::string::npos) << timeout_err;
    EXPECT_NE(timeout_err.find("recvfrom: timed out: "), std::string::npos) << timeout_err;

    const int stopped = in_private_network(dir.file("stop.txt"), [] {
        capture_raw_multicast_data rx("239.0.0.1", 6001);
        std::atomic<int> stop{0};
        rx.stop_request = &stop;
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = 1;
        });
        const int r = rx.start_capture();
        later.join();
        return r == -1 && rx.stopped && !rx.timed_out ? 0 : 1;
    });
    EXPECT_EQ(stopped, 0);
    const std::string stop_err = test_support::read_text(dir.file("stop.txt"));
    EXPECT_EQ(stop_err.find("Socket set to timeout"), std::string::npos) << stop_err;
    EXPECT_EQ(stop_err.find("recvfrom"), std::string::npos) << stop_err;
}

// A receive error other than a time-out ends the receiver thread (running
// cleared) instead of spinning on the failing socket.
TEST(ReceiverSocket, ReceiveErrorEndsTheReceiverThread)
{
    test_support::temp_dir dir;
    const std::string out_path = dir.file("out.txt");
    const int ended = in_private_network(dir.file("err.txt"), [&] {
        if (!std::freopen(out_path.c_str(), "w", stdout)) return 2;
        capture_raw_multicast_data rx("239.0.0.1", 6001);
        std::thread sender([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(6001);
            to.sin_addr.s_addr = htonl(0xef000001u);  // 239.0.0.1
            const bytes d = datagram(1, 2, 4, 100, 0, 400);
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            close(s);
        });
        const int started = rx.start_capture();
        sender.join();
        if (started != 0 || rx.frame_len != 400) return 3;
        close(rx.sock);  // the next receive fails with EBADF
        for (int i = 0; i < 300 && rx.running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool stopped_by_itself = !rx.running.load();
        rx.sock = -1;
        rx.stop();
        std::fflush(stdout);
        return stopped_by_itself ? 0 : 4;
    });
    if (ended == -1) GTEST_SKIP() << "no private network namespace can be created here";
    EXPECT_EQ(ended, 0);
    const std::string err = test_support::read_text(dir.file("err.txt"));
    EXPECT_NE(err.find("recvfrom: other error: code : Bad file descriptor"), std::string::npos) << err;
    EXPECT_NE(test_support::read_text(out_path).find(std::to_string(EBADF) + "\r\n"), std::string::npos);
}

// The ring alone against a model of its rule, over random schedules of
// hand-overs and claims on rings of 3 to 6 slots: frames come out in order,
// a frame is dropped exactly when handing it over would leave no free slot,
// and the producer's slot is never one that waits or that the consumer holds.
TEST(Ring, HandOverFollowsItsModelOverRandomSchedules)
{
    std::mt19937 random(7);
    for (int slots = 3; slots <= 6; ++slots) {
        frame_ring ring;
        ring.allocate(slots, 8);
        std::vector<uint32_t> waiting;  // the model: frames handed over, oldest first
        int held = -1;                  // slot the consumer holds
        uint32_t next = 1;
        uint64_t dropped = 0;
        for (int step = 0; step < 4000; ++step) {
            if (random() % 2) {
                const int k = ring.producer_index();
                ASSERT_NE(k, held) << slots << " " << step;
                ring.producer_slot().gid = next;
                const bool fits = int(waiting.size()) + (held >= 0 ? 1 : 0) + 2 <= slots;
                bool first_drop = false;
                EXPECT_EQ(ring.hand_over(first_drop), fits) << slots << " " << step;
                EXPECT_EQ(first_drop, !fits && dropped == 0);
                if (fits) waiting.push_back(next);
                else ++dropped;
                ++next;
            } else {
                const int k = ring.claim();
                if (waiting.empty()) {
                    EXPECT_EQ(k, -1);
                    continue;
                }
                ASSERT_GE(k, 0);
                EXPECT_EQ(ring.slot(k).gid, waiting.front()) << slots << " " << step;
                waiting.erase(waiting.begin());
                held = k;
            }
        }
        EXPECT_EQ(ring.dropped(), dropped);
        EXPECT_EQ(ring.handed() - ring.claimed(), waiting.size());
    }
}
