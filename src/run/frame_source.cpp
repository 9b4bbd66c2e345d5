/*
 * Feeds a run with frames either from a recorded file, read in order, or from a multicast
 * receiver, which hands over its newest complete frame. A recording goes through open, then next
 * reads a frame's words and its hand record in step until the header's count or the file runs out.
 * A stream goes through start first, because its shape is taken from the receiver's own fields.
 * Both answer with next_result and fill the frame's tag beside its words, so the code that takes
 * frames need not know which source it has.
 */
#include "run/frame_source.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "export/h5_dataset.h"
#include "preview/frame_preview.h"
#include "run/frame_shape.h"
#include "run/live_tracking.h"
#include "stop_flag.h"

bool recording_source::open(const data_processing& dp)
{
    if (!read_recording_header(file_, header_)) {
        std::printf("WARNING: %s is shorter than its 16-byte header, no frames to process\n", name_.c_str());
        // Zero frames make the first call of next answer ended, so an empty recording takes the
        // normal course of a run instead of being refused.
        header_ = {4, 0, 0, 0};
        return true;
    }
    return header_is_usable(header_, name_, dp);
}

bool recording_source::is_file() const
{
    struct stat status {};
    // A failing fstat also gives false, so a file of unknown kind counts as one whose reads may
    // wait.
    return fstat(fileno(file_), &status) == 0 && S_ISREG(status.st_mode);
}

bool recording_source::read(unsigned int* words)
{
    const std::size_t count = header_.frame_words;
    std::size_t done = 0;
    while (done < count) {
        // Each pass asks only for the words still missing: with 1000 wanted and 600 delivered
        // before a signal, the next call reads 400 to words + 600.
        done += std::fread(words + done, 4, count - done, file_);
        if (done == count) break;
        // A short count without the error flag is the file's end, so errno is looked at only when
        // the flag is set.
        if (!std::ferror(file_) || errno != EINTR) return false;
        // The error flag stays set until cleared. Left set beside an old EINTR, it would make the
        // file's end look like another interruption and the loop would not finish.
        std::clearerr(file_);
    }
    return true;
}

void recording_source::describe(h5_run_description& d) const
{
    d.source = name_;
    d.header[0] = header_.word_bytes, d.header[1] = header_.frame_words, d.header[2] = header_.frame_count,
    d.header[3] = header_.start_offset;
}

frame_source::next_result recording_source::next(source_frame* into, std::chrono::milliseconds, int& passed_over)
{
    passed_over = 0;
    // A null buffer answers ended too but changes no state, so a later call with a buffer still
    // gets the next frame.
    if (into == nullptr || file_ == nullptr || at_end_ || frames_read_ >= frame_count()) return next_result::ended;
    if (!read(into->words.data())) {
        // at_end_ stays set and keeps later calls away from the file, while ended_early_ is
        // cleared once the warning is printed.
        at_end_ = ended_early_ = true;
        return next_result::ended;
    }
    into->number = frames_read_++;
    into->has_record = hand_file_ != nullptr;
    into->record_tokens = 0;
    // The record is read into the source's own record_ and then copied, because fields missing
    // from the file must keep the previous frame's values and a worker's buffer may hold a much
    // older frame.
    into->record_complete = into->has_record && read_leap_record(hand_file_, record_, into->record_tokens);
    if (into->has_record) into->record = record_;
    return next_result::frame;
}

void recording_source::report_early_end()
{
    if (!ended_early_) return;
    ended_early_ = false;
    std::printf("WARNING: %s ends after %d of %d frames\n", name_.c_str(), frames_read_, frame_count());
}

void recording_source::close()
{
    if (file_) std::fclose(file_);
    if (hand_file_) std::fclose(hand_file_);
    // Cleared so that the destructor, which calls close again, does not close the files twice.
    file_ = nullptr;
    hand_file_ = nullptr;
}

stream_source::stream_source(const std::string& group, int port, live_tracking* tracking)
    : address_(group + ":" + std::to_string(port)), tracking_(tracking), receiver_(group.c_str(), port)
{
    receiver_.stop_request = &system_stop;
    // The receiver keeps a pointer into the tracking object, which must therefore outlive the
    // receiver's use of it.
    if (tracking_) receiver_.record_source = &tracking_->record_source();
}

bool stream_source::start(frame_preview* window, int& status)
{
    using clock_type = std::chrono::steady_clock;
    // The receiver waits for its first frame-data datagram on a thread of
    // its own, so that Ctrl-C still ends the wait.
    std::printf("Live view: waiting for the array's frames on %s\n", address_.c_str());
    std::atomic<bool> start_done{false};
    int start_status = -1;
    std::thread starter([&] {
        start_status = receiver_.start_capture();
        start_done.store(true);
    });
    const auto waiting_since = clock_type::now();
    while (!start_done.load()) {
        if (window) {
            const long long quiet = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - waiting_since).count();
            window->refresh({"waiting for the array", "no frames from " + address_ + " for " + std::to_string(quiet) + " s",
                             tracking_line(tracking_)});
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // start_status is a plain int, so it is read only after the join, when the starter thread can
    // no longer write it.
    starter.join();
    if (start_status == 0) return true;
    if (window) window->close();
    // A wait ended by a stop counts as a normal exit with status 0; other failures to start give
    // 1.
    if (receiver_.stopped) {
        std::printf("Terminated, no frame from %s\r\n", address_.c_str());
        status = 0;
    } else {
        std::fprintf(stderr, "ERROR: cannot receive the array's stream from %s\n", address_.c_str());
        status = 1;
    }
    return false;
}

recording_header stream_source::shape() const
{
    // frame_len is in bytes, so 4096 would give 1024 words. The count of 1 is nominal, and
    // describe records 0 in its place.
    return {4, uint32_t(receiver_.frame_len / 4), 1, receiver_.start_offset};
}

void stream_source::describe(h5_run_description& d) const
{
    const recording_header frames = shape();
    d.source = name();
    d.header[0] = frames.word_bytes, d.header[1] = frames.frame_words, d.header[2] = 0,
    d.header[3] = frames.start_offset;
    d.with_gids = true;
}

frame_source::next_result stream_source::next(source_frame* into, std::chrono::milliseconds timeout, int& passed_over)
{
    passed_over = 0;
    int newest = receiver_.wait_frame(timeout);
    // A negative slot means either a timeout or a stopped receiver, and the running flag tells
    // them apart.
    if (newest < 0) return receiver_.running.load() ? next_result::waiting : next_result::ended;
    // Older frames handed over meanwhile are passed over for the newest.
    for (int later = receiver_.ring.claim(); later >= 0; later = receiver_.ring.claim()) {
        newest = later;
        ++passed_over;
    }
    if (into == nullptr) {
        // If wait_frame gives one slot and claim two more, passed_over is 2 at this point; without
        // a buffer the newest is lost as well, which makes 3.
        ++passed_over;
        return next_result::frame;
    }
    const frame_slot& slot = receiver_.ring.slot(newest);
    // The length comes from the worker's buffer, which must already be sized to the frame words
    // given by shape.
    std::memcpy(into->words.data(), slot.bytes.get(), into->words.size() * 4);
    into->gid = slot.gid;
    into->completed = slot.completed_at;
    into->record = slot.record;  // stored as the frame completed
    into->has_record = true;
    into->record_complete = true;
    return next_result::frame;
}

void stream_source::print_totals() const
{
    std::printf("Receiver: %d frames lost between completed frames, %llu incomplete, %llu malformed and %llu "
                "repeated datagrams\r\n",
                receiver_.reassembler.skipped, (unsigned long long)receiver_.reassembler.incomplete_frames,
                (unsigned long long)receiver_.reassembler.dropped_datagrams,
                (unsigned long long)receiver_.reassembler.repeated_datagrams);
}

std::string tracking_line(const live_tracking* tracking)
{
    if (!tracking) return "hand tracking off (-l)";
    const tracking_snapshot s = tracking->newest();
    char text[96];
    // The connection is tested before the frame, so that hands kept from a lost service are not
    // shown as current.
    if (!s.service_connected)
        std::snprintf(text, sizeof text, "hand-tracking service not reachable%s", s.has_frame ? ", last hands kept" : "");
    else if (!s.has_frame)
        std::snprintf(text, sizeof text, "hand tracking: no frame yet");
    else
        std::snprintf(text, sizeof text, "tracking frame %.0f ms old", s.age_s * 1000.0);
    return text;
}
