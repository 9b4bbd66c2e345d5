// The soak's frame checker finds what it is there to find: a frame changed
// in one byte, a frame missing, frames out of order, a cut frame, a hand line
// that is no tracker record or is over a second older than its frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stream_stamp.h"
#include "test_support.h"

namespace {

const std::string checker = CAPTURE_SOAK_CHECK_PATH;
constexpr uint32_t words = 64;

std::string header(uint32_t frames)
{
    const uint32_t h[4] = {4, words, frames, 7};
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// Frame f of the simulator's pass (three of them).
std::string base_frame(uint32_t f)
{
    std::string bytes(words * 4, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + f * 31);
    return bytes;
}

// Frame n of the stream as sent at `ticks`.
std::string sent_frame(uint32_t n, uint32_t ticks)
{
    std::string bytes = base_frame(n % 3);
    stamp_frame(reinterpret_cast<unsigned char*>(bytes.data()), uint32_t(bytes.size()), n, ticks);
    return bytes;
}

std::string line(uint32_t frame_id, int hand)
{
    std::string l = std::to_string(frame_id) + " ;" + (hand ? "1 ;7 ;" : "0 ;0 ;");
    for (int i = 0; i < 24; ++i) l += "1.000000 ;";
    l += "0 ;";
    for (int i = 0; i < 24; ++i) l += "0.000000 ;";
    return l + "\r\n";
}

struct verdict {
    int status;
    std::string output;
    bool says(const std::string& figure) const { return output.find(figure + "\n") != std::string::npos; }
};

verdict check(const test_support::temp_dir& dir, const std::string& data, const std::string& leap)
{
    test_support::write_text(dir.file("base.raw"), header(3) + base_frame(0) + base_frame(1) + base_frame(2));
    test_support::write_text(dir.file("tracked.txt"), line(1, 0) + line(2, 1));
    test_support::write_text(dir.file("rec.raw"), data);
    test_support::write_text(dir.file("rec.txt"), leap);
    const auto r = test_support::run_command("'" + checker + "' '" + dir.file("rec.raw") + "' '" + dir.file("base.raw") +
                                             "' '" + dir.file("rec.txt") + "' '" + dir.file("tracked.txt") + "'");
    return {r.status, r.output};
}

}  // namespace

TEST(CaptureSoakCheck, PassesAWholeCaptureWithGapsAndFindsEveryFault)
{
    test_support::temp_dir dir;
    // Frames 0, 1 and 4 of the stream (2 and 3 lost), labels half a second old.
    const std::string good = header(3) + sent_frame(0, 20000) + sent_frame(1, 20100) + sent_frame(4, 20400);
    const std::string labels = line(15000, 0) + line(15100, 1) + line(15400, 1);
    verdict v = check(dir, good, labels);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_TRUE(v.says("frames 3") && v.says("missing_between 2") && v.says("verdict pass")) << v.output;

    std::string changed = good;
    changed[16 + 4 * words + 100] ^= 1;  // frame 1, past its stamp
    v = check(dir, changed, labels);
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.says("differing 1")) << v.output;

    const std::string swapped = header(3) + sent_frame(1, 20100) + sent_frame(0, 20000) + sent_frame(4, 20400);
    v = check(dir, swapped, labels);
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.says("out_of_order 1")) << v.output;

    v = check(dir, good.substr(0, good.size() - 10), line(15000, 0) + line(15100, 1));
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.says("partial_bytes " + std::to_string(words * 4 - 10))) << v.output;

    // A record that no tracker frame carried, and one 1.1 s older than its frame.
    std::string foreign = labels;
    foreign.replace(foreign.find("1.000000"), 8, "2.000000");
    v = check(dir, good, foreign);
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.says("lines_not_tracked 1")) << v.output;
    v = check(dir, good, line(15000, 0) + line(9000, 1) + line(15400, 1));
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.says("lines_older_than_1s 1")) << v.output;
    // One line fewer than frames.
    v = check(dir, good, line(15000, 0) + line(15100, 1));
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(v.says("lines 2")) << v.output;
}
