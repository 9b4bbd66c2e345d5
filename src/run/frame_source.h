// Where the run's frames come from, behind one interface: a recording
// (every frame in order, each with its record read once from the hand file)
// or the array's live stream (the newest complete frame whenever a worker is
// free, with the hand record the receiver stored beside it as it completed).
// Either hands a frame over as PDM words in a worker's buffer, and the
// frame's record travels with it to the sink.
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
struct h5_run_description;

// What travels with a frame from its source to the sink: its number in the
// recording, its hand record, and for a live frame its gid and completion
// time.
struct frame_tag {
    int number = 0;  // the recording's frame number, from 0
    uint32_t gid = 0;
    // The frame's hand record. A recording's, read for it from the hand file
    // over the previous frame's (fields the file does not fill keep their
    // values); a live frame's, stored beside it as it completed.
    leap_frame_data_t record{};
    bool has_record = false;       // a record came with the frame (a hand file, or the stream)
    bool record_complete = false;  // the hand file gave a complete record for it (always, live)
    int record_tokens = 0;         // of an incomplete record: the tokens the file gave, in file order
    std::chrono::steady_clock::time_point completed{};
};

// A frame in a worker's hands: its words and its tag.
struct source_frame : frame_tag {
    std::vector<unsigned int> words;
};

class frame_source {
public:
    enum class next_result {
        frame,    // a frame came (copied into `into` when one was given)
        waiting,  // none yet (the stream)
        ended,    // no more frames: the recording's end, or the receiver stopped
    };

    virtual ~frame_source() = default;

    // The source's name in messages.
    virtual std::string name() const = 0;
    // The frames' shape, as a recording's header.
    virtual recording_header shape() const = 0;
    // Every frame, in order (a recording), or only the newest when a worker
    // takes one (the stream).
    virtual bool every_frame() const = 0;
    // The run's source and shape in the compact dataset's description.
    virtual void describe(h5_run_description& d) const = 0;
    // The next frame into `into` (frame words long). A recording reads it;
    // the stream waits up to `timeout` for the newest complete frame, and
    // with `into` nullptr (every worker busy) passes it over. `passed_over`
    // counts the frames that came and are not imaged: older ones handed over
    // meanwhile, and the frame itself when `into` is nullptr.
    virtual next_result next(source_frame* into, std::chrono::milliseconds timeout, int& passed_over) = 0;
    // Once after a recording ended before its header's frame count: says so.
    virtual void report_early_end() {}
    // After the last frame: closes the files, stops the receiver.
    virtual void close() = 0;
    // The source's closing line, if it has one (the stream's receiver counts).
    virtual void print_totals() const {}
};

// The recording `<prefix>_data.raw` with its hand file: owns both open
// files and closes them.
class recording_source final : public frame_source {
public:
    // `hand_file`: nullptr when there is none.
    recording_source(std::FILE* file, std::string name, std::FILE* hand_file)
        : file_(file), hand_file_(hand_file), name_(std::move(name))
    {
    }
    ~recording_source() override { close(); }
    recording_source(const recording_source&) = delete;
    recording_source& operator=(const recording_source&) = delete;

    // Reads the header and checks it against the conditioning's tables. A
    // file shorter than its header is a recording without frames (with a
    // warning); false for a recording the imager refuses (why is printed).
    bool open(const data_processing& dp);
    const recording_header& header() const { return header_; }
    int frame_count() const { return int(header_.frame_count); }
    // A regular file: its reads never wait for a producer (a pipe's do).
    bool is_file() const;
    bool has_hand_file() const { return hand_file_ != nullptr; }

    std::string name() const override { return name_; }
    recording_header shape() const override { return header_; }
    bool every_frame() const override { return true; }
    void describe(h5_run_description& d) const override;
    // The next frame and its record; ended at the header's frame count or
    // at the file's end. A read interrupted by a signal goes on where it
    // stopped.
    next_result next(source_frame* into, std::chrono::milliseconds timeout, int& passed_over) override;
    // "WARNING: <name> ends after <n> of <count> frames"
    void report_early_end() override;
    void close() override;

private:
    std::FILE* file_;
    std::FILE* hand_file_;
    std::string name_;
    recording_header header_{};
    int frames_read_ = 0;
    bool at_end_ = false;       // the file ended before the header's frame count
    bool ended_early_ = false;  // ... and report_early_end has not said so yet
    leap_frame_data_t record_{};  // the last record read
    bool read(unsigned int* words);
};

// The array's multicast stream, received on a thread of its own.
class stream_source final : public frame_source {
public:
    stream_source(const std::string& group, int port, live_tracking* tracking);

    const std::string& address() const { return address_; }
    // Waits for the stream's first frame (the window, if any, says how long
    // it has waited); Ctrl-C ends the wait. True when frames arrive;
    // otherwise `status` is the run's exit status, its line printed.
    bool start(frame_preview* window, int& status);
    bool with_tracking() const { return tracking_ != nullptr; }

    std::string name() const override { return "the stream from " + address_; }
    // The stream's frames as a recording's header of one frame.
    recording_header shape() const override;
    bool every_frame() const override { return false; }
    void describe(h5_run_description& d) const override;
    next_result next(source_frame* into, std::chrono::milliseconds timeout, int& passed_over) override;
    void close() override { receiver_.stop(); }
    // The receiver's counts: lost frames, incomplete frames, bad datagrams.
    void print_totals() const override;

private:
    std::string address_;
    live_tracking* tracking_;
    capture_raw_multicast_data receiver_;
};

// The status line of the hand tracking (-l) in the live view.
std::string tracking_line(const live_tracking* tracking);
