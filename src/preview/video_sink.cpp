/*
 * Writes images to a video file through one of two writers, chosen once from the file name.
 * video_sink opens its file on the first write, and that image's size then governs all later
 * frames. timed_video sits in front of it and holds back the newest image until one for a later
 * slot arrives, because only then is its number of repeats known. Its close() must run, or the
 * last image is never written.
 */
#include "preview/video_sink.h"

#include <cmath>
#include <cstdio>

#include "base/fatal_exit.h"
#include "preview/slice_preview.h"

// is_avi_ reads the member, not the moved-from parameter, so file_name_ must stay declared before
// it.
video_sink::video_sink(std::string file_name, int frames_per_second)
    : file_name_(std::move(file_name)), frames_per_second_(frames_per_second), is_avi_(is_avi_file_name(file_name_))
{
}

void video_sink::write(const cv::Mat& image)
{
    if (!enabled() || failed_) return;
    const bool is_open = is_avi_ ? avi_.is_open() : writer_.isOpened();
    if (!is_open) {
        size_ = image.size();
        std::string error;
        const bool opened = is_avi_ ? avi_.open(file_name_, size_, frames_per_second_, error)
                                    : writer_.open(file_name_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                                                   double(frames_per_second_), size_, true);
        if (!opened) {
            std::printf("Error opening video file\n");
            std::fflush(stdout);
            throw fatal_exit(255, "video file cannot be opened");
        }
    }
    // OpenCV's write returns no status, so failed_ can be set only on the AVI path.
    if (!is_avi_) {
        writer_.write(fit_to_frame(image, size_));
        return;
    }
    std::string error;
    if (!avi_.write(fit_to_frame(image, size_), error)) {
        std::fprintf(stderr, "ERROR writing video file %s: %s; no further frames are written to it\n",
                     file_name_.c_str(), error.c_str());
        failed_ = true;
    }
}

void video_sink::write_repeated(const cv::Mat& image, long long times)
{
    // This first write opens the file if needed and gives write_again a frame to repeat. The loop
    // adds times - 1 more, so 3 gives one write and two repeats, while 0 still gives one frame.
    write(image);
    for (long long k = 1; k < times && enabled() && !failed_; ++k) {
        if (!is_avi_) {
            writer_.write(fit_to_frame(image, size_));
            continue;
        }
        std::string error;
        if (!avi_.write_again(error)) {
            std::fprintf(stderr, "ERROR writing video file %s: %s; no further frames are written to it\n",
                         file_name_.c_str(), error.c_str());
            failed_ = true;
        }
    }
}

void video_sink::close()
{
    if (writer_.isOpened()) writer_.release();
    std::string error;
    if (!avi_.close(error)) std::fprintf(stderr, "ERROR writing video file %s: %s\n", file_name_.c_str(), error.c_str());
}

timed_video::timed_video(std::string file_name, int frames_per_second)
    : sink_(std::move(file_name), frames_per_second), frames_per_second_(frames_per_second)
{
}

void timed_video::add(const cv::Mat& image, clock_type::time_point at)
{
    if (!sink_.enabled()) return;
    if (!started_) {
        started_ = true;
        first_ = at;
    }
    const double seconds = std::chrono::duration<double>(at - first_).count();
    // At 10 frames/s an image 0.25 s after the first falls in slot 2. A time before the first is
    // held at slot 0.
    const long long slot = std::max(0LL, (long long)std::floor(seconds * double(frames_per_second_)));
    // With written_ 0 and an image pending for slot 0, a new one in slot 3 writes the pending
    // image as frames 0, 1 and 2. In the same slot the new image just replaces it.
    if (!pending_.empty() && slot > pending_slot_) {
        // The pending image fills its own slot and every slot up to this one.
        sink_.write_repeated(pending_, slot - written_);
        written_ = slot;
    }
    // A deep copy, so the caller may reuse its image.
    image.copyTo(pending_);
    // Never below written_, so the repeat count above is at least 1.
    pending_slot_ = std::max(slot, written_);
}

void timed_video::close()
{
    if (!pending_.empty()) {
        sink_.write(pending_);
        ++written_;
        // Emptying the pending image keeps a second close() from writing it again.
        pending_.release();
    }
    sink_.close();
}
