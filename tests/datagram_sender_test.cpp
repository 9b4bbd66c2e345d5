// The simulator's datagrams: the array's header, payloads that rebuild the
// frame, and the faults it injects for tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "datagram.h"
#include "datagram_sender.h"
#include "stream_stamp.h"
#include "test_support.h"

namespace {

// Reads four bytes with the lowest first, whatever the host's byte order. The casts come before
// the shifts, since a byte of 0x80 or more shifted by 24 as an int would overflow. The caller must
// keep at + 4 within the datagram.
uint32_t word(const std::vector<unsigned char>& d, std::size_t at)
{
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// The factor 13 is odd, so the pattern repeats only after 256 bytes. A payload put at a wrong
// offset shows unless the error is a multiple of 256.
std::vector<unsigned char> test_frame(uint32_t n)
{
    std::vector<unsigned char> f(n);
    for (uint32_t i = 0; i < n; ++i) f[i] = (unsigned char)(i * 13 + 1);
    return f;
}

}  // namespace

TEST(DatagramSender, HeadersAndPayloadsRebuildTheFrame)
{
    // 10000 bytes in payloads of 3000 make three full datagrams and a last one of 1000.
    const uint32_t n = 10000;
    const auto frame = test_frame(n);
    stream_settings s;
    s.payload_bytes = 3000;
    s.start_offset = 171;
    const auto ds = frame_datagrams(frame.data(), n, 42, 0, s);
    ASSERT_EQ(ds.size(), 4u);
    std::vector<unsigned char> rebuilt(n, 0);
    for (std::size_t k = 0; k < ds.size(); ++k) {
        const auto& d = ds[k];
        EXPECT_EQ(word(d, 0), 42u);
        EXPECT_EQ(word(d, 4), 2u);
        // Widened to 64 bits, so a wrong pair of factors cannot wrap round to the right product.
        EXPECT_EQ(uint64_t(word(d, 8)) * word(d, 12), n);
        EXPECT_EQ(word(d, 16), k);
        EXPECT_EQ(word(d, 20), 4u);
        EXPECT_EQ(word(d, 24), 3000u * k);
        EXPECT_EQ(word(d, 36), 171u);
        EXPECT_EQ(d.size(), 40u + (k < 3 ? 3000u : 1000u));
        // The copy below uses the offset and length this check returns, so a refused datagram has
        // to end the test first.
        const datagram_check c = check_datagram(d.data(), d.size(), n);
        ASSERT_EQ(c.verdict, datagram_verdict::accept);
        std::memcpy(rebuilt.data() + c.payload_offset, d.data() + 40, c.payload_bytes);
    }
    EXPECT_EQ(rebuilt, frame);
}

TEST(DatagramSender, FaultsLoseRepeatReverseAndMixInJunk)
{
    const uint32_t n = 4000;
    const auto frame = test_frame(n);
    stream_settings s;
    s.payload_bytes = 1000;
    // The number after the kind picks the frame index a fault strikes: lose:3:1 drops datagram 1
    // of frame 3. Frame 2 is named by none and serves as the control.
    for (const char* text : {"lose:3:1", "dup:4:2", "reverse:5", "junk:6"}) {
        stream_fault f;
        ASSERT_TRUE(parse_stream_fault(text, f)) << text;
        s.faults.push_back(f);
    }
    // Lists the datagram indices in sending order, leaving out what the receiver's check refuses.
    // The frame id stays 7, so only the frame index selects the fault.
    auto indices = [&](int frame_index) {
        std::vector<uint32_t> k;
        for (const auto& d : frame_datagrams(frame.data(), n, 7, frame_index, s))
            if (check_datagram(d.data(), d.size(), n).verdict == datagram_verdict::accept) k.push_back(word(d, 16));
        return k;
    };
    EXPECT_EQ(indices(2), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(indices(3), (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(indices(4), (std::vector<uint32_t>{0, 1, 2, 2, 3}));
    EXPECT_EQ(indices(5), (std::vector<uint32_t>{3, 2, 1, 0}));
    EXPECT_EQ(indices(6), (std::vector<uint32_t>{0, 1, 2, 3}));
    // The filter in indices hides the junk, so the raw count is needed to show it was sent: the
    // frame's four datagrams and five more.
    const auto junked = frame_datagrams(frame.data(), n, 7, 6, s);
    EXPECT_EQ(junked.size(), 4u + 5u);
    for (const auto& d : junk_datagrams(n, 7)) {
        const datagram_verdict v = check_datagram(d.data(), d.size(), n).verdict;
        EXPECT_NE(v, datagram_verdict::accept);
        EXPECT_NE(v, datagram_verdict::other_type);
    }
    stream_fault f;
    for (const char* bad : {"", "lose", "lose:1", "lose:a:1", "dup:1:2:3", "reverse:-1", "junk:1:2", "swap:1"})
        EXPECT_FALSE(parse_stream_fault(bad, f)) << bad;
}

// Live-mode options that cannot be used are refused before anything is sent.
TEST(DatagramSender, SimulatorRefusesBadLiveOptions)
{
    test_support::temp_dir dir;
    struct row {
        const char* args;
        const char* says;
    };
    // 65468 is one above the largest accepted size; 65467 and the 40 header bytes make 65507, the
    // most UDP carries over IPv4.
    const row rows[] = {
        {"-g 239.0.0.1 -b 0", "-b expects at least 1 byte per datagram"},
        {"-g 239.0.0.1 -b 65468", "-b expects a whole number from 0 to 65467"},
        {"-g 239.0.0.1 -R 0", "-R expects a rate above 0"},
        {"-g 239.0.0.1 -P 70000", "-P expects a whole number from 0 to 65535"},
        {"-g 239.0.0.1 -x swap:1", "-x expects lose:F:K, dup:F:K, reverse:F, junk:F, lose:P%, dup:P%, reorder:P%, number or tracking-clock, not 'swap:1'"},
        {"-g 239.0.0.1 -f 0", "-f expects at least 1 frame in live mode"},
        {"-g 239.0.0.1 -f 6000 -w 51700", "over 1 GiB"},
    };
    for (const row& r : rows) {
        // The arguments stay unquoted so that the shell splits them into words.
        const auto run = test_support::run_command("cd '" + dir.path().string() + "' && '" ARRAY_SIMULATOR_PATH "' " + r.args);
        EXPECT_EQ(run.status, 1) << r.args << "\n" << run.output;
        EXPECT_NE(run.output.find(r.says), std::string::npos) << r.args << "\n" << run.output;
        EXPECT_EQ(run.output.find("sending"), std::string::npos) << r.args;
    }
}

// Faults by share strike about that share of the datagrams, the same ones on
// every run; a numbered stream's frames carry their index and send time.
TEST(DatagramSender, SharesOfFaultsAndNumberedFrames)
{
    const uint32_t n = 100 * 100;
    const auto frame = test_frame(n);
    stream_settings s;
    s.payload_bytes = 100;
    for (const char* text : {"lose:2%", "dup:3%", "reorder:4.5%"}) {
        stream_fault f;
        ASSERT_TRUE(parse_stream_fault(text, f)) << text;
        s.faults.push_back(f);
    }
    EXPECT_DOUBLE_EQ(s.faults[2].share, 0.045);
    long long sent = 0, out_of_place = 0;
    // One counter per datagram: ids start at 1, so id 3 with index 5 lands at 2 * 100 + 5 = 205.
    std::vector<long long> copies(100 * 100, 0);
    // Only the id changes between frames, so differences in what is struck can come from nothing
    // else.
    for (uint32_t gid = 1; gid <= 100; ++gid) {
        const auto ds = frame_datagrams(frame.data(), n, gid, 0, s);
        EXPECT_EQ(ds, frame_datagrams(frame.data(), n, gid, 0, s));
        for (std::size_t i = 0; i < ds.size(); ++i) {
            const uint32_t k = word(ds[i], 16);
            ++copies[(gid - 1) * 100 + k];
            // Counts descents against the datagram just before: 0, 2, 1, 3 gives one, and a
            // repeated index gives none.
            if (i > 0 && k < word(ds[i - 1], 16)) ++out_of_place;
            ++sent;
        }
    }
    const long long lost = std::count(copies.begin(), copies.end(), 0);
    const long long doubled = std::count(copies.begin(), copies.end(), 2);
    // The bounds lie far from the expected 200, 300 and 450, but still tell a missing fault from a
    // working one.
    EXPECT_GT(lost, 100) << "2 % of 10000";
    EXPECT_LT(lost, 300);
    EXPECT_GT(doubled, 150) << "3 % of 10000";
    EXPECT_LT(doubled, 450);
    EXPECT_GT(out_of_place, 200) << "4.5 % of 10000";
    EXPECT_LT(out_of_place, 700);
    // Balances only if no datagram went out three times, as copies of exactly 2 are counted as
    // doubled.
    EXPECT_EQ(sent, 10000 - lost + doubled);

    stream_fault f;
    for (const char* bad : {"lose:%", "lose:101%", "dup:-1%", "reorder:1", "reorder:1.%", "number:1"})
        EXPECT_FALSE(parse_stream_fault(bad, f)) << bad;
    ASSERT_TRUE(parse_stream_fault("number", f));
    EXPECT_EQ(f.kind, stream_fault::number);

    std::vector<unsigned char> stamped(frame);
    // Eight different bytes, so a swapped order or exchanged fields would show.
    stamp_frame(stamped.data(), n, 0x01020304u, 0xa0b0c0d0u);
    EXPECT_EQ(word(stamped, 0), 0x01020304u);
    EXPECT_EQ(word(stamped, 4), 0xa0b0c0d0u);
    EXPECT_TRUE(std::equal(stamped.begin() + 8, stamped.end(), frame.begin() + 8));
}
