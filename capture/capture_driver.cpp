#include "capture_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hand_tracking.h"
#include "leap_record.h"

namespace recorder {

std::atomic<int> cap_cnt[4] = {0, 0, 0, 0};
int lflag = 0;
std::FILE* f_data = nullptr;
std::FILE* f_leap = nullptr;
recording_header params_raw{};
std::atomic<int> system_stop{0};
char mc_group[50] = "239.0.0.1";
int mc_port = default_port;

namespace {

struct sigaction int_handler;

void install_sigint_handler()
{
    if (std::signal(SIGINT, sig_handler) == SIG_ERR) std::printf("Cannot catch SIGINT\n");
    std::memset(&int_handler, 0, sizeof int_handler);
    int_handler.sa_handler = sig_handler;
    sigemptyset(&int_handler.sa_mask);
    int_handler.sa_flags = 0;  // interrupted receives are not restarted
    sigaction(SIGINT, &int_handler, nullptr);
}

// A hint to the core while spinning; the wait still never sleeps.
inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Remembers the first write error on the recording and reports it once.
struct write_check {
    bool failed = false;
    void check(std::FILE* f, bool ok, const std::string& name)
    {
        if (!ok || std::ferror(f)) fail(name);
    }
    void fail(const std::string& name)
    {
        if (!failed)
            std::fprintf(stderr, "ERROR: cannot write %s: %s\n", name.c_str(),
                         errno ? std::strerror(errno) : "write error");
        failed = true;
    }
};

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
            if (!stale)
                std::printf("WARNING: no hand-tracking frame for %.1f s, frames are not kept until tracking "
                            "resumes\n",
                            age_s);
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

uint32_t quota_sum()
{
    // Unsigned: counts near the ends of int must not overflow the sum.
    uint32_t sum = 0;
    for (const std::atomic<int>& count : cap_cnt) sum += uint32_t(count.load());
    return sum;
}

void sig_handler(int signal_number)
{
    if (signal_number != SIGINT) return;
    static const char message[] = "\nCTRL-C pressed, terminating ...\n";
    const ssize_t written = write(STDOUT_FILENO, message, sizeof message - 1);
    (void)written;  // nothing more can be done inside a handler
    system_stop.store(1);
}

void cap_fn(capture_raw_multicast_data* receiver)
{
    // Hand tracking: the record current at this moment goes beside the frame.
    if (lflag) hand_tracking_store_record(receiver->records[std::size_t(receiver->write_index)], receiver->write_index);
    std::printf("Completed %d measurements, (n,l,r,b) : %u,%u,%u,%u\n", 1, unsigned(cap_cnt[0].load()),
                unsigned(cap_cnt[1].load()), unsigned(cap_cnt[2].load()), unsigned(cap_cnt[3].load()));
}

int run(int argc, char** argv)
{
    install_sigint_handler();

    const command_line_settings settings = parse_command_line(argc, argv);
    if (settings.status == parse_status::help) help(settings.program);
    if (settings.status != parse_status::go_on) return int(settings.status);
    const bool background = settings.background;
    const std::string& prefix = settings.prefix;

    capture_raw_multicast_data receiver(mc_group, mc_port);
    params_raw.frame_count = quota_sum();

    const std::string leap_name = prefix + "_leap.txt";
    const std::string data_name = prefix + "_data.raw";
    if (lflag) {
        std::printf("Capturing leap data:\n");
        std::printf("none      : %u samples\n", unsigned(cap_cnt[0].load()));
        std::printf("left hand : %u samples\n", unsigned(cap_cnt[1].load()));
        std::printf("right hand: %u samples\n", unsigned(cap_cnt[2].load()));
        std::printf("both hands: %u samples\n", unsigned(cap_cnt[3].load()));
        std::printf("Writing to files %s and %s\r\n", leap_name.c_str(), data_name.c_str());
        f_leap = std::fopen(leap_name.c_str(), "wt");
        f_data = std::fopen(data_name.c_str(), "wb");
    } else {
        std::printf("Capturing data:\n");
        std::printf("number of data requested  : %u samples\n", unsigned(quota_sum()));
        std::printf("Writing to file %s\r\n", data_name.c_str());
        f_data = std::fopen(data_name.c_str(), "wb");
    }
    auto close_files = [] {
        bool ok = true;
        if (f_leap) ok = std::fclose(f_leap) == 0 && ok;
        if (f_data) ok = std::fclose(f_data) == 0 && ok;
        f_leap = f_data = nullptr;
        return ok;
    };
    if (!f_data || (lflag && !f_leap)) {
        std::printf("Error opening files for writing\n");
        close_files();
        return 1;
    }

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
        if (hand_tracking_frame_id() == 0) {
            std::printf("Leap device not responding, exiting ...\n");
            close_files();
            hand_tracking_close();
            return 1;
        }
    }

    receiver.on_frame = cap_fn;
    receiver.stop_request = &system_stop;
    if (receiver.start_capture() == -1 && !receiver.stopped) {
        if (!receiver.timed_out) std::printf("ERROR: Cannot start capture from multicast\n");
        close_files();
        hand_tracking_close();
        return 1;
    }

    write_check writes;
    tracking_watch tracking;
    bool receiver_failed = false;
    bool first = true;
    while (!receiver.stopped && system_stop.load() == 0) {
        // Hand tracking: a tracker whose frame id reads 0 has stopped.
        if (lflag && hand_tracking_frame_id() == 0) {
            std::printf("Leap device not responding, exiting ...\n");
            system_stop.store(1);
        }

        // Busy wait for the next handed-over frame; a stop ends it at once.
        int i = -1;
        while (system_stop.load(std::memory_order_relaxed) == 0) {
            i = receiver.claim_frame();
            if (i >= 0) break;
            if (!receiver.running.load(std::memory_order_acquire)) break;
            spin_pause();
        }
        if (i < 0) {
            if (system_stop.load() == 0) receiver_failed = true;  // the receiver thread ended on its own
            break;
        }

        if (first) {
            params_raw.word_bytes = 4;
            params_raw.frame_words = uint32_t(receiver.frame_len) / 4;
            params_raw.start_offset = receiver.start_offset;
            writes.check(f_data, write_recording_header(f_data, params_raw), data_name);
        }
        const int cls = lflag ? frame_class(receiver.records[std::size_t(i)]) : 0;
        const bool fresh = !lflag || tracking.fresh(hand_tracking_seconds_since_frame());
        if (fresh && cap_cnt[cls].load() != 0) {
            if (lflag) {
                write_leap_record(f_leap, receiver.records[std::size_t(i)]);
                writes.check(f_leap, true, leap_name);
            }
            const std::size_t n = std::size_t(receiver.frame_len);
            writes.check(f_data, std::fwrite(receiver.buffers[std::size_t(i)].get(), 1, n, f_data) == n, data_name);
            cap_cnt[cls].fetch_sub(1);
        }
        if (writes.failed) break;
        if (all_quotas_used()) break;
        first = false;
    }

    receiver.stop();
    std::printf("Capture process terminated\n");
    errno = 0;
    if (f_leap && std::fclose(f_leap) != 0) writes.fail(leap_name);
    errno = 0;
    if (std::fclose(f_data) != 0) writes.fail(data_name);
    f_leap = f_data = nullptr;
    std::printf("Finished with %d frames skipped\r\n", receiver.skipped);
    if (tracking.total_not_kept > 0)
        std::printf("%lld frames not kept: no hand-tracking frame within %.0f s\r\n", tracking.total_not_kept,
                    max_tracking_age_s);
    std::printf("Dropped %llu malformed and %llu repeated datagrams\r\n",
                (unsigned long long)receiver.dropped_datagrams, (unsigned long long)receiver.repeated_datagrams);
    hand_tracking_close();
    if (receiver.timed_out) return 1;
    if (receiver_failed) {
        std::fprintf(stderr, "ERROR: the multicast receiver stopped; the capture is incomplete\n");
        return 1;
    }
    return writes.failed ? 1 : 0;
}

}  // namespace recorder
