// capture_soak_check: verifies a capture of the simulator's numbered stream
// (array_simulator -x number) frame by frame as the recorder writes it,
// keeping nothing but two words per frame, so that an hour of frames can go
// through a FIFO.
//
//   capture_soak_check DATA BASE [LEAP TRACKED]
//
// DATA    the recording's data file (a FIFO or a file), read to its end
// BASE    the data file of the simulator's pass (-o): frame n of the stream
//         is frame n mod count of it, with words 0 and 1 its stamp
// LEAP    the recording's hand-tracking file, read after DATA has ended
// TRACKED the hand-tracking file of the tracking service's pass: every
//         record line must be one of its lines (frame id aside), and its
//         frame id (the tracker's send time, -x tracking-clock) at most
//         1 s before the array frame's send time
//
// Prints one "name value" line per figure; status 0 when every frame is
// whole, byte-identical and in order, every line is a record of the tracker
// and none is too old, 1 when not, 2 on bad arguments or unreadable files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "recording_header.h"

namespace {

constexpr double ticks_per_s = 10000.0;  // the stamps' clock (sim/stream_stamp.h)
constexpr uint32_t max_age_ticks = 10000;  // 1 s

uint32_t word_at(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The line without its first token (the tracker's frame id) and line end.
bool split_record_line(const std::string& line, uint32_t& frame_id, std::string& rest)
{
    const std::size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) return false;
    char* end = nullptr;
    const unsigned long id = std::strtoul(line.c_str(), &end, 10);
    if (end == line.c_str() || id > 0xffffffffUL) return false;
    frame_id = uint32_t(id);
    rest = line.substr(semicolon + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    return true;
}

bool read_line(std::FILE* f, std::string& line)
{
    line.clear();
    int ch;
    while ((ch = std::fgetc(f)) != EOF) {
        line += char(ch);
        if (ch == '\n') return true;
    }
    return !line.empty();
}

struct frame_stamp {
    uint32_t number;
    uint32_t ticks;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "Usage: capture_soak_check DATA BASE [LEAP TRACKED]\n");
        return 2;
    }
    std::FILE* data = std::fopen(argv[1], "rb");
    if (!data) {
        std::fprintf(stderr, "capture_soak_check: cannot open %s\n", argv[1]);
        return 2;
    }
    recording_header header{};
    const bool has_header = read_recording_header(data, header);
    // The pass is read once the first frame has come: the simulator writes it before it sends.
    std::FILE* base_file = std::fopen(argv[2], "rb");
    recording_header base_header{};
    if (!base_file || !read_recording_header(base_file, base_header) || base_header.word_bytes != 4 ||
        base_header.frame_words < 2 || base_header.frame_count == 0 || base_header.frame_words > (1u << 24)) {
        std::fprintf(stderr, "capture_soak_check: %s is not a recording of stamped frames\n", argv[2]);
        return 2;
    }
    const std::size_t frame_bytes = std::size_t(base_header.frame_words) * 4;
    std::vector<unsigned char> base(frame_bytes * base_header.frame_count);
    if (std::fread(base.data(), 1, base.size(), base_file) != base.size()) {
        std::fprintf(stderr, "capture_soak_check: %s holds fewer frames than its header announces\n", argv[2]);
        return 2;
    }
    std::fclose(base_file);

    bool header_ok = has_header && header.word_bytes == 4 && header.frame_words == base_header.frame_words &&
                     header.start_offset == base_header.start_offset;

    std::vector<unsigned char> frame(frame_bytes);
    std::vector<frame_stamp> stamps;
    long long differing = 0, out_of_order = 0, missing = 0;
    std::size_t partial_bytes = 0;
    while (header_ok) {
        const std::size_t n = std::fread(frame.data(), 1, frame_bytes, data);
        if (n != frame_bytes) {
            partial_bytes = n;
            break;
        }
        const frame_stamp s{word_at(frame.data()), word_at(frame.data() + 4)};
        const unsigned char* sent = base.data() + std::size_t(s.number % base_header.frame_count) * frame_bytes;
        if (std::memcmp(frame.data() + 8, sent + 8, frame_bytes - 8) != 0) ++differing;
        if (!stamps.empty()) {
            const frame_stamp& p = stamps.back();
            if (s.number <= p.number || int32_t(s.ticks - p.ticks) < 0)
                ++out_of_order;
            else
                missing += s.number - p.number - 1;
        }
        stamps.push_back(s);
    }
    std::fclose(data);

    std::printf("header %s\n", !has_header ? "none" : header_ok ? "ok" : "wrong");
    std::printf("header_frame_count %u\n", header.frame_count);
    std::printf("frames %zu\n", stamps.size());
    std::printf("partial_bytes %zu\n", partial_bytes);
    std::printf("first_number %lld\n", stamps.empty() ? -1LL : (long long)stamps.front().number);
    std::printf("last_number %lld\n", stamps.empty() ? -1LL : (long long)stamps.back().number);
    std::printf("missing_between %lld\n", missing);
    std::printf("differing %lld\n", differing);
    std::printf("out_of_order %lld\n", out_of_order);
    bool ok = header_ok && partial_bytes == 0 && differing == 0 && out_of_order == 0;

    if (argc == 5) {
        std::set<std::string> tracked;
        std::FILE* t = std::fopen(argv[4], "r");
        std::string line, rest;
        uint32_t id = 0;
        while (t && read_line(t, line))
            if (split_record_line(line, id, rest)) tracked.insert(rest);
        if (t) std::fclose(t);
        std::FILE* leap = std::fopen(argv[3], "r");
        if (!leap || tracked.empty()) {
            std::fprintf(stderr, "capture_soak_check: cannot read %s or %s\n", argv[3], argv[4]);
            return 2;
        }
        long long lines = 0, foreign = 0, too_old = 0, untracked = 0;
        double oldest_s = 0, newest_s = 0;
        while (read_line(leap, line)) {
            if (!split_record_line(line, id, rest) || tracked.count(rest) == 0) ++foreign;
            if (id == 0) ++untracked;
            if (std::size_t(lines) < stamps.size() && id != 0) {
                const int32_t age = int32_t(stamps[std::size_t(lines)].ticks - id);
                if (age > int32_t(max_age_ticks)) ++too_old;
                const double age_s = age / ticks_per_s;
                if (lines == 0 || age_s > oldest_s) oldest_s = age_s;
                if (lines == 0 || age_s < newest_s) newest_s = age_s;
            }
            ++lines;
        }
        std::fclose(leap);
        std::printf("lines %lld\n", lines);
        std::printf("lines_not_tracked %lld\n", foreign);
        std::printf("lines_without_tracking %lld\n", untracked);
        std::printf("lines_older_than_1s %lld\n", too_old);
        std::printf("record_age_max_s %.4f\n", oldest_s);
        std::printf("record_age_min_s %.4f\n", newest_s);
        ok = ok && lines == (long long)stamps.size() && foreign == 0 && untracked == 0 && too_old == 0;
    }
    std::printf("verdict %s\n", ok ? "pass" : "FAIL");
    return ok ? 0 : 1;
}
