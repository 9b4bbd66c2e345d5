// The hand labels of -a on the offline preview, run through the built
// echo_imager under a virtual display: on with -a, and without it the video
// is the one of a run without labels.
#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "test_support.h"
#include "virtual_display.h"

namespace {

using test_support::read_text;
using test_support::run_command;
using test_support::temp_dir;

// The video's frames, decoded.
std::vector<cv::Mat> frames_of(const std::string& path)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture video(path);
    for (cv::Mat frame; video.read(frame);) frames.push_back(frame.clone());
    return frames;
}

TEST(HandLabelsOffline, DashADrawsTheHandsAndWithoutItTheVideoIsUnchanged)
{
    test_support::virtual_display display;
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    const std::string in_dir = "cd '" + dir.path().string() + "' && ";
    const auto simulated = run_command(in_dir + ARRAY_SIMULATOR_PATH + " -o hands -f 3 -H 1");
    ASSERT_EQ(simulated.status, 0) << simulated.output;
    const std::string imager = in_dir + display.command_prefix() + ECHO_IMAGER_PATH + " -i hands -t 2 -g '" +
                               test_support::source_path("config/grid_default.txt") + "' -v 1 ";
    for (const char* arguments : {"-o plain.avi", "-o again.avi", "-a -o labelled.avi"}) {
        const auto run = run_command(imager + arguments);
        ASSERT_EQ(run.status, 0) << arguments << "\n" << run.output;
    }

    EXPECT_EQ(read_text(dir.file("plain.avi")), read_text(dir.file("again.avi"))) << "runs without -a are the same";
    const std::vector<cv::Mat> plain = frames_of(dir.file("plain.avi"));
    const std::vector<cv::Mat> marked = frames_of(dir.file("labelled.avi"));
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(marked.size(), 3u);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].size(), marked[i].size()) << "frame " << i;
        EXPECT_GT(cv::norm(plain[i], marked[i], cv::NORM_INF), 100.0) << "frame " << i << " has no labels";
    }
}

}  // namespace
