/*
 * Writes a Motion-JPEG AVI through libavformat's muxer, with the JPEG encoding done by OpenCV.
 * open builds the context and writes the header, write encodes an image into last_jpeg_, and
 * write_last wraps those bytes in a packet; write_again goes straight to write_last. A non-null
 * context_ marks the writer as open, and discard clears it both after a failed open and at the end
 * of close.
 */
#include "preview/mjpeg_avi_writer.h"

#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

std::string av_message(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

mjpeg_avi_writer::~mjpeg_avi_writer()
{
    // A destructor cannot report a failure, so the message is dropped; call close first to learn
    // of one.
    std::string ignored;
    close(ignored);
}

void mjpeg_avi_writer::discard()
{
    // avformat_free_context does not close the file, so pb goes first. The stream belongs to the
    // context and is only forgotten here. Null pointers are accepted, which lets a half-finished
    // open end here too.
    if (context_ != nullptr && context_->pb != nullptr) avio_closep(&context_->pb);
    avformat_free_context(context_);
    av_packet_free(&packet_);
    context_ = nullptr;
    stream_ = nullptr;
}

bool mjpeg_avi_writer::open(const std::string& file_name, cv::Size size, int frames_per_second, std::string& error)
{
    if (is_open()) close(error);
    if (size.width <= 0 || size.height <= 0 || frames_per_second <= 0) {
        error = "no frame size or rate";
        return false;
    }
    int status = avformat_alloc_output_context2(&context_, nullptr, "avi", file_name.c_str());
    if (status < 0 || context_ == nullptr) {
        error = av_message(status);
        context_ = nullptr;
        return false;
    }
    stream_ = avformat_new_stream(context_, nullptr);
    packet_ = av_packet_alloc();
    if (stream_ == nullptr || packet_ == nullptr) {
        error = "out of memory";
        discard();
        return false;
    }
    AVCodecParameters* parameters = stream_->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_MJPEG;
    parameters->codec_tag = MKTAG('M', 'J', 'P', 'G');
    parameters->width = size.width;
    parameters->height = size.height;
    parameters->format = AV_PIX_FMT_YUVJ420P;  // what libjpeg makes of a colour image
    stream_->time_base = AVRational{1, frames_per_second};
    stream_->avg_frame_rate = AVRational{frames_per_second, 1};
    status = avio_open(&context_->pb, file_name.c_str(), AVIO_FLAG_WRITE);
    if (status >= 0) status = avformat_write_header(context_, nullptr);
    if (status < 0) {
        error = av_message(status);
        discard();
        return false;
    }
    size_ = size;
    frames_per_second_ = frames_per_second;
    frames_written_ = 0;
    return true;
}

bool mjpeg_avi_writer::write(const cv::Mat& image, std::string& error)
{
    if (!is_open()) {
        error = "the video is not open";
        return false;
    }
    if (image.size() != size_ || image.type() != CV_8UC3) {
        error = "an image of another size or type than the video's";
        return false;
    }
    last_jpeg_.clear();
    if (!cv::imencode(".jpg", image, last_jpeg_) || last_jpeg_.empty()) {
        last_jpeg_.clear();
        error = "the image cannot be encoded as JPEG";
        return false;
    }
    return write_last(error);
}

bool mjpeg_avi_writer::write_again(std::string& error)
{
    if (!is_open() || last_jpeg_.empty()) {
        error = "no frame was written to repeat";
        return false;
    }
    return write_last(error);
}

bool mjpeg_avi_writer::write_last(std::string& error)
{
    const std::vector<uchar>& jpeg = last_jpeg_;
    int status = av_new_packet(packet_, int(jpeg.size()));
    if (status < 0) {
        error = av_message(status);
        return false;
    }
    std::memcpy(packet_->data, jpeg.data(), jpeg.size());
    packet_->stream_index = stream_->index;
    packet_->flags |= AV_PKT_FLAG_KEY;
    // The muxer may replace the stream's time base while writing the header, so the frame number
    // is rescaled: at 30 frames/s, frame 45 lies at 1.5 s whatever the base.
    packet_->pts = packet_->dts = av_rescale_q(frames_written_, AVRational{1, frames_per_second_}, stream_->time_base);
    packet_->duration = av_rescale_q(1, AVRational{1, frames_per_second_}, stream_->time_base);
    // av_write_frame leaves the packet with the caller, so its data is released right after, on
    // success and on failure.
    status = av_write_frame(context_, packet_);
    av_packet_unref(packet_);
    if (status < 0) {
        error = av_message(status);
        return false;
    }
    // Counted only on success, so a failed frame leaves no gap in the timestamps.
    ++frames_written_;
    return true;
}

bool mjpeg_avi_writer::close(std::string& error)
{
    if (!is_open()) return true;
    // The trailer completes the file and needs it still open. The first failure found is the one
    // reported: the trailer's, then a write error recorded in pb, then that of closing.
    int status = av_write_trailer(context_);
    if (status >= 0 && context_->pb != nullptr) status = context_->pb->error;
    if (context_->pb != nullptr) {
        const int closed = avio_closep(&context_->pb);
        if (status >= 0) status = closed;
    }
    discard();
    if (status < 0) {
        error = av_message(status);
        return false;
    }
    return true;
}
