// tandem_recorder's option parser on any command line (words separated by NUL
// bytes): refused with a message, the help, or settings within their limits.
// What run then sets never depends on what an earlier command line left
// behind: every input is parsed and applied twice, over two different
// leftover states.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture_driver.h"
#include "command_line.h"
#include "fuzz_support.h"

namespace {

struct parsed {
    recorder::parse_status status;
    bool background;
    std::string prefix;
    int counts_given;
    int counts[4];
    int lflag;
    std::string group;
    int port;
    bool group_terminated;

    bool operator==(const parsed&) const = default;
};

void leave_behind(int count, int flag, char group_fill, int port)
{
    for (std::atomic<int>& c : recorder::cap_cnt) c.store(count);
    recorder::lflag = flag;
    std::memset(recorder::mc_group, group_fill, sizeof recorder::mc_group);  // not even terminated
    recorder::mc_port = port;
}

parsed parse(const uint8_t* data, std::size_t size)
{
    fuzz_support::command_line line("tandem_recorder", data, size);
    const recorder::command_line_settings s = recorder::parse_command_line(line.argc(), line.argv.data());
    if (s.status == recorder::parse_status::help) recorder::help(s.program);
    recorder::set_program_state(s);
    parsed p{s.status, s.background, s.prefix, s.counts_given, {}, recorder::lflag, {}, recorder::mc_port, false};
    for (int k = 0; k < 4; ++k) p.counts[k] = recorder::cap_cnt[k].load();
    p.group_terminated = std::memchr(recorder::mc_group, 0, sizeof recorder::mc_group) != nullptr;
    if (p.group_terminated) p.group = recorder::mc_group;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const fuzz_support::command_line words("tandem_recorder", data, size);
    const bool leading_bg = words.argc() > 1 && words.words[1] == "--bg";

    leave_behind(7, 1, 'x', 1);
    const parsed first = parse(data, size);
    leave_behind(-3, 0, '\0', 65535);
    const parsed again = parse(data, size);
    if (!(first == again)) __builtin_trap();

    // What the receiver and the file names rely on, whatever the outcome.
    if (!first.group_terminated || first.group.size() > max_group_chars) __builtin_trap();
    if (first.port < 1 || first.port > 65535) __builtin_trap();
    if (first.lflag != 0 && first.lflag != 1) __builtin_trap();
    if (first.background != leading_bg) __builtin_trap();
    for (int k = first.counts_given; k < 4; ++k)
        if (first.counts[k] != 0) __builtin_trap();

    if (first.status == recorder::parse_status::go_on) {
        if (first.counts_given < 1 || first.prefix.size() > recorder::max_prefix_chars) __builtin_trap();
        // The recording header's frame_count: the quotas' sum, modulo 2^32.
        uint32_t sum = 0;
        for (int c : first.counts) sum += uint32_t(c);
        if (recorder::quota_sum() != sum) __builtin_trap();
    }
    return 0;
}
