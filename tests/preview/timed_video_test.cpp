// The live video's clock: images placed at their times on a fixed frame
// rate, a pause filled with the last image, images closer than a frame
// keeping only the newest.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <opencv2/videoio.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "preview/video_sink.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The frames' JPEG data as stored in the file.
std::vector<std::vector<unsigned char>> stored_packets(const std::string& file_name)
{
    std::vector<std::vector<unsigned char>> packets;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, file_name.c_str(), nullptr, nullptr) < 0) return packets;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return packets;
}

TEST(TimedVideo, ImagesLandOnTheFramesOfTheirTimes)
{
    test_support::temp_dir dir;
    const std::string file = dir.file("live.avi");
    const auto t0 = timed_video::clock_type::now();
    struct shown {
        std::chrono::milliseconds at;
        int grey;
    } images[] = {{0ms, 10}, {50ms, 60}, {350ms, 110}, {360ms, 160}, {420ms, 210}};
    // At 10 frames/s: frame 0 [0, 100 ms) shows the image of 50 ms, frames 1
    // and 2 repeat it, frame 3 [300, 400 ms) shows the image of 360 ms, frame
    // 4 that of 420 ms, the last, written when the video closes.
    const std::vector<int> expected{60, 60, 60, 160, 210};
    {
        timed_video video(file, 10);
        for (const shown& s : images) video.add(cv::Mat(16, 24, CV_8UC3, cv::Scalar::all(s.grey)), t0 + s.at);
        EXPECT_EQ(video.frames_written(), 4);
        video.close();
    }
    cv::VideoCapture capture(file);
    ASSERT_TRUE(capture.isOpened());
    EXPECT_NEAR(capture.get(cv::CAP_PROP_FPS), 10.0, 1e-6);
    std::vector<int> greys;
    for (cv::Mat frame; capture.read(frame);) greys.push_back(int(std::lround(cv::mean(frame)[0])));
    ASSERT_EQ(greys.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(greys[i], expected[i], 3) << "frame " << i;
    // A pause repeats the stored frame itself: encoded once.
    const auto packets = stored_packets(file);
    ASSERT_EQ(packets.size(), expected.size());
    EXPECT_EQ(packets[1], packets[0]);
    EXPECT_EQ(packets[2], packets[0]);
    EXPECT_NE(packets[3], packets[0]);
}

TEST(TimedVideo, WithoutAFileNameNothingIsWritten)
{
    timed_video video("", 30);
    video.add(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(0)), timed_video::clock_type::now());
    video.close();
    EXPECT_EQ(video.frames_written(), 0);
}

}  // namespace
