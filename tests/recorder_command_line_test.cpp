// tandem_recorder's option parser in-process: the settings each command line
// gives, and the program-wide state run sets from them, whatever an earlier
// one left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "capture_driver.h"
#include "command_line.h"

namespace {

// `args` (words separated by spaces) after the invocation name, parsed; the
// words outlive the settings, which point into them.
struct parsed_line {
    std::vector<std::string> words{"tandem_recorder"};
    std::vector<char*> argv;
    recorder::command_line_settings settings;

    explicit parsed_line(const std::string& args)
    {
        std::istringstream in(args);
        for (std::string w; in >> w;) words.push_back(w);
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        settings = recorder::parse_command_line(int(words.size()), argv.data());
    }
    parsed_line(const parsed_line&) = delete;
    parsed_line& operator=(const parsed_line&) = delete;
};

}  // namespace

TEST(RecorderCommandLine, SetsQuotasTrackingGroupPortAndPrefixAfresh)
{
    using recorder::parse_status;
    struct row {
        std::string args;
        parse_status status;
        int counts[4];
        int lflag;
        std::string group;
        int port;
        std::string prefix;
        bool background;
    };
    const row rows[] = {
        {"-c 5", parse_status::go_on, {5, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
        {"-c 0 -c 20000 -l", parse_status::go_on, {0, 20000, 0, 0}, 1, "239.0.0.1", 6001, "array", false},
        // A fifth -c replaces the fourth quota; text that is not a number counts 0.
        {"-c 1 -c 2 -c 3 -c 4 -c 9", parse_status::go_on, {1, 2, 3, 9}, 0, "239.0.0.1", 6001, "array", false},
        {"-c x7 -c -2", parse_status::go_on, {0, -2, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
        {"--bg -lc3 -g 239.1.2.3 -p65535 -o rec", parse_status::go_on, {3, 0, 0, 0}, 1, "239.1.2.3", 65535, "rec", true},
        {"--bg", parse_status::help, {0, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", true},
        {"-l -o x", parse_status::help, {0, 0, 0, 0}, 1, "239.0.0.1", 6001, "x", false},
        {"-c 1 -q", parse_status::help, {1, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
        {"-c 1 -p 0", parse_status::error, {1, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
        {"-c 1 -g 10.0.0.1", parse_status::error, {1, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
        {"-c 1 -g 224.0.0.251", parse_status::go_on, {1, 0, 0, 0}, 0, "224.0.0.251", 6001, "array", false},
        // --help is -h wherever it stands before "--", also after --bg.
        {"-c 1 --help", parse_status::help, {0, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
        {"--bg --help -c 3", parse_status::help, {0, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", true},
        {"-c 1 -o " + std::string(247, 'p'), parse_status::error, {1, 0, 0, 0}, 0, "239.0.0.1", 6001, "array", false},
    };
    for (const row& r : rows) {
        // What a previous command line leaves behind must not show through.
        const parsed_line previous("-c 11 -c 12 -c 13 -c 14 -l -g 239.9.9.9 -p 7 -o old");
        recorder::set_program_state(previous.settings);
        const parsed_line line(r.args);
        const recorder::command_line_settings& s = line.settings;
        EXPECT_EQ(s.status, r.status) << r.args;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(s.counts[k], r.counts[k]) << r.args << " class " << k;
        EXPECT_EQ(s.tracking, r.lflag == 1) << r.args;
        EXPECT_EQ(s.group, r.group) << r.args;
        EXPECT_EQ(s.port, r.port) << r.args;
        recorder::set_program_state(s);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(recorder::cap_cnt[k].load(), r.counts[k]) << r.args << " class " << k;
        EXPECT_EQ(recorder::lflag, r.lflag) << r.args;
        EXPECT_EQ(std::string(recorder::mc_group), r.group) << r.args;
        EXPECT_EQ(recorder::mc_port, r.port) << r.args;
        EXPECT_EQ(s.prefix, r.prefix) << r.args;
        EXPECT_EQ(s.background, r.background) << r.args;
        EXPECT_STREQ(s.program, "tandem_recorder");
    }
}

// An address outside 224.0.0.0/4 would fail only when the socket joins it, with
// the system's "Invalid argument": the parser names what is wrong instead.
TEST(RecorderCommandLine, AGroupThatIsNoMulticastGroupIsNamedAsSuch)
{
    for (const char* group : {"10.0.0.1", "240.0.0.1", "239.0.0.256", "array-host"}) {
        testing::internal::CaptureStdout();
        const parsed_line line(std::string("-c 1 -g ") + group);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(line.settings.status, recorder::parse_status::error) << group;
        EXPECT_EQ(out, std::string("MultiCast Group ") + group +
                           " is not a multicast group: give a dotted IPv4 address in 224.0.0.0/4 (224.0.0.0 to "
                           "239.255.255.255)\n");
    }
}

// The recording header's frame_count and the "number of data requested"
// line: the quotas' sum, however large or negative the counts.
TEST(RecorderCommandLine, QuotaSumWrapsModulo2To32)
{
    struct row {
        std::string args;
        uint32_t sum;  // worked by hand
    };
    const row rows[] = {
        {"-c 1000 -c 1000 -c 1000 -c 1000", 4000u},
        {"-c 2147483647 -c 1", 2147483648u},
        {"-c 2147483647 -c 2147483647 -c 2147483647 -c 2147483647", 4294967292u},
        {"-c -2147483648 -c -1", 2147483647u},
        {"-c -1 -c 1", 0u},
    };
    for (const row& r : rows) {
        const parsed_line line(r.args);
        ASSERT_EQ(line.settings.status, recorder::parse_status::go_on) << r.args;
        recorder::set_program_state(line.settings);
        EXPECT_EQ(recorder::quota_sum(), r.sum) << r.args;
    }
}
