// The recording pair as the driver writes it: the header, then per kept frame
// its record line and its bytes. After any end (quotas met, Ctrl-C, a write
// error) both files hold the same whole frames and the header announces how
// many. Writes to a pipe or a socket never block for ever: after a stop
// request the frame in progress is finished while its reader reads, and cut
// once the reader has taken nothing for stalled_after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "leap_record.h"
#include "recording_header.h"

class recording_writer {
public:
    enum class result {
        ok,
        failed,   // a write error, reported once on standard error
        stopped,  // a stop request ended a write whose reader had stalled
    };

    // A reader that takes no byte for this long after a stop request has stalled.
    static constexpr std::chrono::milliseconds stalled_after{250};

    // data and leap (nullptr without hand tracking) are open files, written
    // from now on only through this writer (unbuffered). `stop` is polled
    // while a write waits. The names are for messages.
    recording_writer(std::FILE* data, std::string data_name, std::FILE* leap, std::string leap_name,
                     const std::atomic<int>* stop);

    // The 16-byte header, once, before the first frame. The recording starts
    // here: regular files are emptied first (they were opened as they were).
    result write_header(const recording_header& header);

    // One kept frame: the record line (with hand tracking), then the bytes.
    // On failure or stop both files are cut back to the frames before it.
    result write_frame(const leap_frame_data_t* record, const unsigned char* bytes, std::size_t size);

    // Sets the header's frame_count to the whole frames written (one 4-byte
    // write at its offset), where the data file can be rewritten in place.
    // False after a write error there (reported).
    bool finish();

    uint64_t frames() const { return frames_; }
    // The data file is a regular file (not a pipe or device).
    bool data_is_regular() const { return data_.regular; }
    bool failed() const { return failed_; }
    // The last frame could not be taken back: a pipe's reader has part of it.
    bool partial_frame_sent() const { return partial_; }

private:
    struct target {
        int fd = -1;
        std::string name;
        bool regular = false;  // a file that can be cut back and rewritten in place
        uint64_t bytes = 0;    // bytes of whole frames (and the header) written so far
    };
    result write_all(target& t, const void* bytes, std::size_t size);
    void cut_back();
    void report(const target& t, int error);

    target data_, leap_;
    const std::atomic<int>* stop_;
    bool header_written_ = false;
    uint64_t frames_ = 0;
    bool failed_ = false;
    bool partial_ = false;
};
