// The preview's AVI video as other readers see it: FFmpeg's demuxer and
// decoder, and libjpeg on every frame's bytes.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <jpeglib.h>
#include <libavformat/avformat.h>
}

#include "preview/mjpeg_avi_writer.h"
#include "test_support.h"

using test_support::run_command;
using test_support::temp_dir;

namespace {

// The frames' JPEG data as stored in the file, read back by libavformat.
std::vector<std::vector<unsigned char>> stored_frames(const std::string& file_name, cv::Size& size)
{
    std::vector<std::vector<unsigned char>> frames;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, file_name.c_str(), nullptr, nullptr) < 0) return frames;
    if (context->nb_streams == 1) {
        size = cv::Size(context->streams[0]->codecpar->width, context->streams[0]->codecpar->height);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(context, packet) >= 0) {
            frames.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&context);
    return frames;
}

struct jpeg_error_trap {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

// Decodes one frame with libjpeg; `warnings` counts its complaints (corrupt
// or missing data). An empty image when libjpeg refuses the data.
cv::Mat decode_with_libjpeg(const std::vector<unsigned char>& data, long& warnings)
{
    jpeg_decompress_struct info{};
    jpeg_error_trap trap{};
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<jpeg_error_trap*>(common->err)->escape, 1);
    };
    trap.manager.output_message = [](j_common_ptr) {};
    cv::Mat image;
    if (setjmp(trap.escape) != 0) {
        jpeg_destroy_decompress(&info);
        warnings = trap.manager.num_warnings;
        return cv::Mat();
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    image.create(int(info.output_height), int(info.output_width), CV_8UC3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.ptr(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    warnings = trap.manager.num_warnings;
    jpeg_destroy_decompress(&info);
    return image;
}

// A preview-like frame: the JET colours of a smooth field with a bright spot
// that moves from frame to frame.
cv::Mat preview_like_image(cv::Size size, int frame)
{
    cv::Mat field(size, CV_8UC1);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            const int dx = c - (frame * 3) % size.width, dy = r - size.height / 2;
            field.at<uchar>(r, c) = cv::saturate_cast<uchar>(40 + r * 2 + 200.0 / (1.0 + 0.02 * (dx * dx + dy * dy)));
        }
    cv::Mat image;
    cv::applyColorMap(field, image, cv::COLORMAP_JET);
    return image;
}

}  // namespace

// Odd widths and heights, whose last JPEG blocks are partial, as the
// preview of a fan-shaped grid has them.
TEST(VideoWriter, EveryFrameOfAnOddSizeDecodesCleanlyAndCloseToItsImage)
{
    const bool have_ffmpeg = run_command("command -v ffmpeg").status == 0;
    // JPEG at OpenCV's default quality (95) with 4:2:0 chroma: the JET colours
    // of a 7-pixel-wide image keep about 27 dB, wider ones above 30 dB.
    const struct {
        cv::Size size;
        double least_psnr_db;
    } cases[] = {{{7, 10}, 25.0}, {{455, 150}, 30.0}, {{53, 37}, 30.0}};
    for (const auto& [size, least_psnr_db] : cases) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        temp_dir dir;
        const std::string file = dir.file("preview.avi");
        const int frames = 24;
        std::vector<cv::Mat> images;
        mjpeg_avi_writer writer;
        std::string error;
        ASSERT_TRUE(writer.open(file, size, 10, error)) << error;
        for (int i = 0; i < frames; ++i) {
            images.push_back(preview_like_image(size, i));
            ASSERT_TRUE(writer.write(images.back(), error)) << error;
        }
        ASSERT_TRUE(writer.close(error)) << error;

        cv::Size stored_size;
        const auto stored = stored_frames(file, stored_size);
        ASSERT_EQ(int(stored.size()), frames);
        EXPECT_EQ(stored_size, size);
        for (int i = 0; i < frames; ++i) {
            long warnings = -1;
            const cv::Mat decoded = decode_with_libjpeg(stored[size_t(i)], warnings);
            ASSERT_EQ(decoded.size(), size) << "frame " << i;
            EXPECT_EQ(warnings, 0) << "frame " << i;
            EXPECT_GT(cv::PSNR(decoded, images[size_t(i)]), least_psnr_db) << "frame " << i;
        }
        if (have_ffmpeg) {
            const auto decoded = run_command("ffmpeg -nostdin -v error -i " + file + " -f null - 2>&1");
            EXPECT_EQ(decoded.status, 0);
            EXPECT_EQ(decoded.output, "");
        }
    }
}

TEST(VideoWriter, RefusesAFileThatCannotBeCreatedAndImagesOfAnotherSize)
{
    temp_dir dir;
    mjpeg_avi_writer writer;
    std::string error;
    EXPECT_FALSE(writer.open(dir.file("no_such_dir/preview.avi"), cv::Size(7, 10), 10, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(writer.is_open());

    ASSERT_TRUE(writer.open(dir.file("preview.avi"), cv::Size(7, 10), 10, error)) << error;
    error.clear();
    EXPECT_FALSE(writer.write(cv::Mat(11, 7, CV_8UC3, cv::Scalar::all(0)), error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(writer.write(cv::Mat(10, 7, CV_8UC3, cv::Scalar::all(0)), error)) << error;
    EXPECT_TRUE(writer.close(error)) << error;
    cv::Size size;
    EXPECT_EQ(stored_frames(dir.file("preview.avi"), size).size(), 1u);
}
