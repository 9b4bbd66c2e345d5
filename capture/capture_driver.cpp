#include "capture_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "hand_tracking.h"
#include "leap_record.h"
#include "output_file.h"
#include "recording_writer.h"

namespace recorder {

std::atomic<int> cap_cnt[4] = {0, 0, 0, 0};
int lflag = 0;
std::FILE* f_data = nullptr;
std::FILE* f_leap = nullptr;
recording_header params_raw{};
char mc_group[max_group_chars + 1] = "239.0.0.1";  // default_multicast_group
int mc_port = default_multicast_port;

namespace {

// Ctrl-C as both programs take it; a reader that went away, or a file size
// limit, is an ordinary write error.
void install_signal_handlers()
{
    install_sigint_handler();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// The consumer's wait for the next frame returns this often to look at
// system_stop, which the signal handler sets.
constexpr std::chrono::milliseconds stop_check_interval{50};

// Nothing arriving for this long is said, and again every 10 s.
constexpr std::chrono::milliseconds quiet_warning_after{2000};

bool all_quotas_used()
{
    return cap_cnt[0].load() == 0 && cap_cnt[1].load() == 0 && cap_cnt[2].load() == 0 &&
           cap_cnt[3].load() == 0;
}

// Hand tracking: a frame whose newest tracking frame is older than this is
// not kept, since its record no longer describes the hands in front of the
// array (a tracker or service that stalled or went away mid-capture).
constexpr double max_tracking_age_s = 1.0;

// Watches the record's age frame by frame and says when tracking goes stale
// and when it resumes. Main thread only.
struct tracking_watch {
    bool stale = false;
    long long not_kept = 0;        // in the current stale stretch
    long long total_not_kept = 0;  // over the run

    // True when a frame claimed now may be kept.
    bool fresh(double age_s)
    {
        if (age_s > max_tracking_age_s) {
            if (!stale && std::isfinite(age_s))
                std::printf("WARNING: no hand-tracking frame for %.1f s, frames are not kept until tracking "
                            "resumes\n",
                            age_s);
            else if (!stale)
                std::printf("WARNING: no hand-tracking frame yet, frames are not kept until tracking resumes\n");
            stale = true;
            ++not_kept;
            ++total_not_kept;
            return false;
        }
        if (stale) std::printf("Hand tracking resumed, %lld frames were not kept\n", not_kept);
        stale = false;
        not_kept = 0;
        return true;
    }
};

}  // namespace

bool announced_frame_count(uint32_t& count)
{
    long long sum = 0;
    for (const std::atomic<int>& quota : cap_cnt) {
        if (quota.load() < 0) {
            count = max_announced_frames;  // until Ctrl-C: as many as the file will hold
            return true;
        }
        sum += quota.load();
    }
    if (sum > max_announced_frames) return false;
    count = uint32_t(sum);
    return true;
}

void set_program_state(const command_line_settings& settings)
{
    for (int k = 0; k < 4; ++k) cap_cnt[k].store(settings.counts[k]);
    lflag = settings.tracking ? 1 : 0;
    std::snprintf(mc_group, sizeof mc_group, "%s", settings.group.c_str());
    mc_port = settings.port;
}

uint32_t quota_sum()
{
    // Unsigned: counts near the ends of int must not overflow the sum.
    uint32_t sum = 0;
    for (const std::atomic<int>& count : cap_cnt) sum += uint32_t(count.load());
    return sum;
}

void cap_fn(capture_raw_multicast_data*)
{
    // With -l the receiver has just stored the record current at this moment
    // in the frame's slot (record_source); its age then decides whether the
    // frame is kept, however long the frame waits in the ring.
    std::printf("Completed %d measurements, (n,l,r,b) : %u,%u,%u,%u\n", 1, unsigned(cap_cnt[0].load()),
                unsigned(cap_cnt[1].load()), unsigned(cap_cnt[2].load()), unsigned(cap_cnt[3].load()));
}

int run(int argc, char** argv)
{
    install_signal_handlers();

    const command_line_settings settings = parse_command_line(argc, argv);
    if (settings.status == parse_status::help) help(settings.program);
    if (settings.status != parse_status::go_on) return int(settings.status);
    set_program_state(settings);
    const bool background = settings.background;
    const std::string& prefix = settings.prefix;

    capture_raw_multicast_data receiver(mc_group, mc_port);
    if (!announced_frame_count(params_raw.frame_count)) {
        std::printf("The counts add up to more than %u frames, more than a recording can hold\n",
                    max_announced_frames);
        return 1;
    }

    const std::string leap_name = prefix + "_leap.txt";
    const std::string data_name = prefix + "_data.raw";
    if (lflag) {
        std::printf("Capturing leap data:\n");
        std::printf("none      : %u samples\n", unsigned(cap_cnt[0].load()));
        std::printf("left hand : %u samples\n", unsigned(cap_cnt[1].load()));
        std::printf("right hand: %u samples\n", unsigned(cap_cnt[2].load()));
        std::printf("both hands: %u samples\n", unsigned(cap_cnt[3].load()));
        std::printf("Writing to files %s and %s\r\n", leap_name.c_str(), data_name.c_str());
    } else {
        std::printf("Capturing data:\n");
        std::printf("number of data requested  : %u samples\n", unsigned(quota_sum()));
        std::printf("Writing to file %s\r\n", data_name.c_str());
    }
    // Opened as they are: an earlier pair under this prefix is replaced only
    // when the first frame comes, not by a start that records nothing.
    std::string why;
    int open_error = 0;
    auto open_file = [&why, &open_error](const std::string& name, const char* mode) -> std::FILE* {
        if (!why.empty()) return nullptr;
        const int fd = open_output(name, why);
        if (fd < 0) {
            open_error = errno;
            return nullptr;
        }
        std::FILE* file = fdopen(fd, mode);
        if (!file) {
            why = name + ": " + std::strerror(errno);
            close(fd);
        }
        return file;
    };
    if (lflag) f_leap = open_file(leap_name, "w");
    f_data = open_file(data_name, "wb");
    auto close_files = [] {
        bool ok = true;
        if (f_leap) ok = std::fclose(f_leap) == 0 && ok;
        if (f_data) ok = std::fclose(f_data) == 0 && ok;
        f_leap = f_data = nullptr;
        return ok;
    };
    if (!f_data || (lflag && !f_leap)) {
        // Ctrl-C while a FIFO waited for its reader: a start that records
        // nothing, ended as the user asked.
        if (system_stop.load() != 0 && open_error == EINTR) {
            close_files();
            std::printf("Capture process terminated\n");
            return 0;
        }
        std::fprintf(stderr, "ERROR: %s\n", why.c_str());
        std::printf("Error opening files for writing\n");
        close_files();
        return 1;
    }
    recording_writer writer(f_data, data_name, lflag ? f_leap : nullptr, leap_name, &system_stop);

    hand_tracking_open();

    // Hand tracking: the tracker must deliver frames one second after start.
    if (lflag) {
        if (!hand_tracking_available()) {
            std::printf("Hand tracking (-l) is not available in this build of tandem_recorder\n");
            close_files();
            hand_tracking_close();
            return 1;
        }
        hand_tracking_add_listener(background);
        sleep(1);
        if (!hand_tracking_has_frame()) {
            std::printf("Leap device not responding, exiting ...\n");
            close_files();
            hand_tracking_close();
            return 1;
        }
    }

    receiver.on_frame = cap_fn;
    if (lflag) receiver.record_source = hand_tracking_record_source();
    receiver.stop_request = &system_stop;
    receiver.settings.quiet_warning_after = quiet_warning_after;
    if (receiver.start_capture() == -1 && !receiver.stopped) {
        if (!receiver.timed_out) std::printf("ERROR: Cannot start capture from multicast\n");
        close_files();
        hand_tracking_close();
        return 1;
    }

    tracking_watch tracking;
    unsigned long long not_kept_quota = 0;  // taken while their class's quota was used up
    bool receiver_failed = false;
    bool first = true;
    while (!receiver.stopped && system_stop.load() == 0) {
        // Hand tracking: a tracker that has never delivered a frame has stopped.
        if (lflag && !hand_tracking_has_frame()) {
            std::printf("Leap device not responding, exiting ...\n");
            system_stop.store(1);
        }

        // Wait for the next handed-over frame; a stop ends the wait promptly.
        int i = -1;
        while (system_stop.load(std::memory_order_relaxed) == 0) {
            i = receiver.wait_frame(stop_check_interval);
            if (i >= 0) break;
            if (!receiver.running.load(std::memory_order_acquire)) break;
        }
        if (i < 0) {
            if (system_stop.load() == 0) receiver_failed = true;  // the receiver thread ended on its own
            break;
        }

        if (first) {
            params_raw.word_bytes = 4;
            params_raw.frame_words = uint32_t(receiver.frame_len) / 4;
            params_raw.start_offset = receiver.start_offset;
            if (params_raw.frame_words > max_frame_words)
                std::printf("WARNING: frames of %u words are longer than echo_imager reads (at most %u words)\n",
                            params_raw.frame_words, max_frame_words);
            if (writer.write_header(params_raw) != recording_writer::result::ok) break;
            if (!lflag && writer.data_is_regular()) remove_stale_record_file(leap_name);
        }
        const frame_slot& frame = receiver.ring.slot(i);
        const int cls = lflag ? frame_class(frame.record) : 0;
        const bool fresh = !lflag || tracking.fresh(frame.record_age_s);
        if (fresh && cap_cnt[cls].load() != 0) {
            const recording_writer::result r = writer.write_frame(lflag ? &frame.record : nullptr, frame.bytes.get(),
                                                                  std::size_t(receiver.frame_len));
            if (r != recording_writer::result::ok) break;
            cap_cnt[cls].fetch_sub(1);
        } else if (fresh) {
            ++not_kept_quota;
        }
        if (all_quotas_used()) break;
        first = false;
    }

    receiver.stop();
    std::printf("Capture process terminated\n");
    // Every completed frame is written or counted once: dropped with the
    // ring full, not kept, or not written at the stop (waiting in the queue,
    // or the frame in hand when a write was cut or failed).
    const uint64_t handed = receiver.ring.handed();
    const uint64_t dropped_full = receiver.ring.dropped();
    const frame_reassembler& reassembly = receiver.reassembler;
    const unsigned long long completed = handed + dropped_full;
    const unsigned long long unwritten =
        handed - writer.frames() - uint64_t(tracking.total_not_kept) - not_kept_quota;
    writer.finish();
    if (writer.partial_frame_sent())
        std::printf("WARNING: %s got part of a frame that could not be written whole\n", data_name.c_str());
    bool closed = true;
    if (f_leap) closed = std::fclose(f_leap) == 0 && closed;
    closed = std::fclose(f_data) == 0 && closed;
    f_leap = f_data = nullptr;
    if (!closed && !writer.failed()) std::fprintf(stderr, "ERROR: cannot close the recording\n");
    std::printf("Finished with %d frames skipped\r\n", reassembly.skipped);
    if (dropped_full > 0)
        std::printf("%llu frames dropped: every frame buffer was waiting to be written\r\n",
                    (unsigned long long)dropped_full);
    if (tracking.total_not_kept > 0)
        std::printf("%lld frames not kept: no hand-tracking frame within %.0f s\r\n", tracking.total_not_kept,
                    max_tracking_age_s);
    std::printf("Dropped %llu malformed and %llu repeated datagrams\r\n",
                (unsigned long long)reassembly.dropped_datagrams, (unsigned long long)reassembly.repeated_datagrams);
    std::printf("Totals: written=%llu skipped=%d dropped_full=%llu incomplete=%llu not_kept_tracking=%lld "
                "not_kept_quota=%llu unwritten_at_stop=%llu completed=%llu "
                "datagrams_malformed=%llu datagrams_repeated=%llu datagrams_before_first=%llu\r\n",
                (unsigned long long)writer.frames(), reassembly.skipped, (unsigned long long)dropped_full,
                (unsigned long long)reassembly.incomplete_frames, tracking.total_not_kept, not_kept_quota, unwritten,
                completed, (unsigned long long)reassembly.dropped_datagrams,
                (unsigned long long)reassembly.repeated_datagrams,
                (unsigned long long)receiver.unsized_datagrams);
    hand_tracking_close();
    if (receiver.timed_out) return 1;
    if (receiver_failed) {
        std::fprintf(stderr, "ERROR: the multicast receiver stopped; the capture is incomplete\n");
        return 1;
    }
    return writer.failed() || !closed ? 1 : 0;
}

}  // namespace recorder
