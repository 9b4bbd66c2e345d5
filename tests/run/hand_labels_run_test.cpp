// The hand labels of -a on the offline preview, run through the built
// echo_imager under a virtual display: on with -a, and without it the video
// is the one of a run without labels.
#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "test_support.h"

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
    if (run_command("command -v xvfb-run").status != 0) GTEST_SKIP() << "xvfb-run is not installed";
    temp_dir dir;
    const std::string in_dir = "cd '" + dir.path().string() + "' && ";
    ASSERT_EQ(run_command(in_dir + ARRAY_SIMULATOR_PATH + " -o hands -f 3 -H 1").status, 0);
    const std::string imager = in_dir + "xvfb-run -a " + ECHO_IMAGER_PATH + " -i hands -t 2 -g '" +
                               test_support::source_path("config/grid_default.txt") + "' -v 1 ";
    ASSERT_EQ(run_command(imager + "-o plain.avi").status, 0);
    ASSERT_EQ(run_command(imager + "-o again.avi").status, 0);
    const auto labelled = run_command(imager + "-a -o labelled.avi");
    ASSERT_EQ(labelled.status, 0) << labelled.output;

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
