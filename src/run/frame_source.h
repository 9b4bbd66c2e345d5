// Where the run's frames come from. A recording: its header, then its
// frames one after the other, read in batches of one frame per worker by
// the frame loop. The array's live stream: the receiver's ring, of which a
// free worker takes the newest complete frame, with the hand record stored
// beside it as it completed. Both hand a frame over as PDM words in a
// worker's buffer; the frame's record travels with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "leap_record.h"
#include "mc_joint_capture.h"
#include "recording_header.h"
#include "signal/data_processing.h"

class frame_preview;
class live_tracking;

// A frame in a worker's hands: its words, and for a live frame its gid, the
// record current at its completion and the completion time.
struct source_frame {
    std::vector<unsigned int> words;
    uint32_t gid = 0;
    leap_frame_data_t record{};
    std::chrono::steady_clock::time_point completed{};
};

// The recording `<prefix>_data.raw`: owns the open file and closes it.
class recording_source {
public:
    recording_source(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
    ~recording_source() { close(); }
    recording_source(const recording_source&) = delete;
    recording_source& operator=(const recording_source&) = delete;

    // Reads the header and checks it against the conditioning's tables. A
    // file shorter than its header is a recording without frames (with a
    // warning); false for a recording the imager refuses (why is printed).
    bool open(const data_processing& dp);
    const recording_header& header() const { return header_; }
    const std::string& name() const { return name_; }
    int frame_count() const { return int(header_.frame_count); }
    std::size_t frame_words() const { return header_.frame_words; }
    // A regular file: its reads never wait for a producer (a pipe's do).
    bool is_file() const;
    // The next frame into `words` (frame_words() of them); false at the
    // file's end. A read interrupted by a signal goes on where it stopped.
    bool read(unsigned int* words);
    void close();

private:
    std::FILE* file_;
    std::string name_;
    recording_header header_{};
};

// The array's multicast stream, received on a thread of its own.
class stream_source {
public:
    stream_source(const std::string& group, int port, live_tracking* tracking);

    const std::string& address() const { return address_; }
    std::string name() const { return "the stream from " + address_; }
    // Waits for the stream's first frame (the window, if any, says how long
    // it has waited); Ctrl-C ends the wait. True when frames arrive;
    // otherwise `status` is the run's exit status, its line printed.
    bool start(frame_preview* window, int& status);
    // The stream's frames as a recording's header of one frame.
    recording_header shape() const;
    // Waits up to `timeout` for a frame; the newest complete one, or -1.
    // `stale` counts the older ones handed over meanwhile, which are skipped.
    int newest(std::chrono::milliseconds timeout, int& stale);
    // Copies slot `index` (from newest) into a worker's frame.
    void take(int index, source_frame& into) const;
    bool running() const { return receiver_.running.load(); }
    void stop() { receiver_.stop(); }
    // The receiver's counts: lost frames, incomplete frames, bad datagrams.
    void print_totals() const;

private:
    std::string address_;
    live_tracking* tracking_;
    capture_raw_multicast_data receiver_;
};

// The status line of the hand tracking (-l) in the live view.
std::string tracking_line(const live_tracking* tracking);
