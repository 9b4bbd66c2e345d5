// The preview and its video, run through the built echo_imager under a
// virtual display.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "preview/slice_preview.h"
#include "test_support.h"
#include "virtual_display.h"

using test_support::header_bytes;
using test_support::random_frames;
using test_support::run_command;
using test_support::temp_dir;
using test_support::write_text;

namespace {

const char* const small_grid = "0\n0\n-10\n-10\n-100\n40\n5\n4\n";

bool have_virtual_display() { return run_command("command -v Xvfb").status == 0; }

// A run of echo_imager on random frames: under a virtual display of its own,
// or started with `launcher` (an environment without a usable display).
struct preview_run {
    temp_dir dir;
    std::unique_ptr<test_support::virtual_display> display;
    test_support::command_result result;

    preview_run(int frames, const std::string& arguments) : display(std::make_unique<test_support::virtual_display>())
    {
        run(frames, arguments, display->command_prefix());
    }
    preview_run(int frames, const std::string& arguments, const std::string& launcher) { run(frames, arguments, launcher); }

    void run(int frames, const std::string& arguments, const std::string& launcher)
    {
        write_text(dir.file("grid.txt"), small_grid);
        write_text(dir.file("array_data.raw"), header_bytes(4, 10000, frames, 0) + random_frames(frames, 10000));
        result = run_command("cd " + dir.path().string() + " && " + launcher + ECHO_IMAGER_PATH +
                             " -g grid.txt -t 2 " + arguments);
    }
    bool has(const std::string& text) const { return result.output.find(text) != std::string::npos; }
};

}  // namespace

TEST(Preview, EveryFrameIsShownAndWrittenToTheVideo)
{
    if (!have_virtual_display()) GTEST_SKIP() << "Xvfb is not installed";
    preview_run run(3, "-v 1 -o preview.avi");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    EXPECT_EQ(test_support::count_of(run.result.output, "Global MAX value: "), 3) << run.result.output;
    cv::VideoCapture video(run.dir.file("preview.avi"));
    ASSERT_TRUE(video.isOpened());
    EXPECT_EQ(int(video.get(cv::CAP_PROP_FRAME_COUNT)), 3);
    cv::Mat frame;
    ASSERT_TRUE(video.read(frame));
    // The slice of a 5 x 5 x 10 grid: 10 rows of 4 mm, the far edge 28 mm
    // wide: 7 pixels, an odd width the video keeps.
    EXPECT_EQ(frame.rows, 10);
    EXPECT_EQ(frame.cols, 7);
    EXPECT_EQ(int(video.get(cv::CAP_PROP_FRAME_WIDTH)), 7);
}

// -s: the video holds what the window shows, the slice on its annotated
// canvas (at least 400 pixels wide, 80 tall beside the colour bar, with the
// margins), the slice itself unchanged at the canvas's slice origin.
TEST(Preview, WithScalesTheVideoHoldsTheAnnotatedWindow)
{
    if (!have_virtual_display()) GTEST_SKIP() << "xvfb-run is not installed";
    preview_run plain(2, "-v 1 -o plain.avi");
    preview_run annotated(2, "-v 1 -s -o annotated.avi");
    ASSERT_EQ(plain.result.status, 0) << plain.result.output;
    ASSERT_EQ(annotated.result.status, 0) << annotated.result.output;
    cv::VideoCapture a(annotated.dir.file("annotated.avi")), p(plain.dir.file("plain.avi"));
    cv::Mat with, without;
    ASSERT_TRUE(a.read(with));
    ASSERT_TRUE(p.read(without));
    EXPECT_EQ(without.size(), cv::Size(7, 10));
    EXPECT_EQ(with.size(), cv::Size(400, 18 + 80 + 26));
    // Beside the slice: the colour bar's red top, right of the slice.
    cv::Mat bar_top = with(cv::Rect(40 + 7, 18, 40, 4));
    cv::Mat red;
    cv::inRange(bar_top, cv::Scalar(0, 0, 100), cv::Scalar(60, 60, 255), red);
    EXPECT_GT(cv::countNonZero(red), 10) << "no colour bar in the video";
}

// The example's preview, 455 pixels wide, as FFmpeg reads it: no frame with
// a damaged block.
TEST(Preview, TheExampleVideoDecodesWithoutAnErrorInFFmpeg)
{
    if (!have_virtual_display()) GTEST_SKIP() << "Xvfb is not installed";
    if (run_command("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir dir;
    const std::string in_dir = "cd " + dir.path().string() + " && ";
    ASSERT_EQ(run_command(in_dir + ARRAY_SIMULATOR_PATH + " -o hands -f 16").status, 0);
    test_support::virtual_display display;
    ASSERT_TRUE(display.running()) << display.reason();
    const auto run = run_command(in_dir + display.command_prefix() + ECHO_IMAGER_PATH + " -i hands -g " + TEST_SOURCE_DIR +
                                 "/config/grid_default.txt -t 4 -v 1 -o preview.avi");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto decoded = run_command(in_dir + "ffmpeg -nostdin -v error -i preview.avi -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(decoded.output, "");
}

TEST(Preview, WithoutPreviewNoVideoIsWrittenEvenWithAVideoName)
{
    preview_run run(1, "-v 0 -o preview.avi", "");
    EXPECT_EQ(run.result.status, 0) << run.result.output;
    EXPECT_FALSE(std::filesystem::exists(run.dir.file("preview.avi")));
    EXPECT_FALSE(run.has("Global MAX value"));
}

TEST(Preview, VideoFileThatCannotBeOpenedEndsTheRunWith255)
{
    if (!have_virtual_display()) GTEST_SKIP() << "Xvfb is not installed";
    preview_run run(2, "-v 1 -o no_such_dir/preview.avi");
    EXPECT_EQ(run.result.status, 255) << run.result.output;
    EXPECT_TRUE(run.has("Error opening video file\n")) << run.result.output;
    EXPECT_FALSE(run.has("data sets processed")) << run.result.output;
}

TEST(Preview, WithoutADisplayThePreviewIsRefusedBeforeAnyFrame)
{
    preview_run run(1, "-v 1", "env -u DISPLAY -u WAYLAND_DISPLAY ");
    EXPECT_EQ(run.result.status, 255) << run.result.output;
    EXPECT_TRUE(run.has("ERROR: the preview (-v 1) needs a display")) << run.result.output;
    EXPECT_FALSE(run.has("data sets processed")) << run.result.output;
}

// A stale DISPLAY (a closed virtual display, an ended ssh session) is refused
// like a missing one instead of letting the window toolkit abort.
TEST(Preview, ADisplayThatDoesNotAnswerIsRefusedBeforeAnyFrame)
{
    const test_support::unserved_display dead;
    ASSERT_FALSE(dead.name().empty()) << "no display number free";
    preview_run run(1, "-v 1", "env -u WAYLAND_DISPLAY DISPLAY=" + dead.name() + " ");
    EXPECT_EQ(run.result.status, 255) << run.result.output;
    EXPECT_TRUE(run.has("ERROR: the preview (-v 1) needs a display, but the display \":")) << run.result.output;
    EXPECT_TRUE(run.has("does not answer; use -v 0 or a virtual display (xvfb-run)")) << run.result.output;
    EXPECT_FALSE(run.has("data sets processed")) << run.result.output;
}

// After a grid's depth was lowered, its slices are smaller than the video's
// frames: they go on a black frame, centred across, the near plane on top.
TEST(Preview, SmallerSlicesArePaddedAndLargerOnesCroppedToTheVideoFrame)
{
    cv::Mat small(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat padded = fit_to_frame(small, cv::Size(10, 8));
    ASSERT_EQ(padded.size(), cv::Size(10, 8));
    EXPECT_EQ(padded.at<cv::Vec3b>(0, 2), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(padded.at<cv::Vec3b>(3, 7), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(padded.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(padded.at<cv::Vec3b>(4, 4), cv::Vec3b(0, 0, 0));

    cv::Mat large(12, 14, CV_8UC3, cv::Scalar(0, 0, 0));
    large.at<cv::Vec3b>(0, 2) = cv::Vec3b(1, 2, 3);
    cv::Mat cropped = fit_to_frame(large, cv::Size(10, 8));
    ASSERT_EQ(cropped.size(), cv::Size(10, 8));
    EXPECT_EQ(cropped.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

// A frame whose strongest point lies beyond the depth it cuts its grid to:
// the printed maximum is still that point's value, 20 ln(1 + max_value),
// where max_value is the run's norm_max once it exceeds 250.
TEST(Preview, TheMaximumOfAFrameThatCutsTheDepthIsPrintedFromItsTables)
{
    if (!have_virtual_display()) GTEST_SKIP() << "Xvfb is not installed";
    temp_dir dir;
    const std::string in_dir = "cd " + dir.path().string() + " && ";
    ASSERT_EQ(run_command(in_dir + ARRAY_SIMULATOR_PATH + " -o one -f 1 -w 40000 -p 0,-640,0,40").status, 0);
    test_support::virtual_display display;
    ASSERT_TRUE(display.running()) << display.reason();
    const auto run = run_command(in_dir + display.command_prefix() + ECHO_IMAGER_PATH + " -g " +
                                 test_support::source_path("config/grid_default.txt") + " -i one -v 1");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_NE(run.output.find("ERROR: dmas_cf out of range, limiting to 124 y_steps\n"), std::string::npos)
        << run.output;
    float norm_max = 0.0f;
    float printed = 0.0f;
    const std::size_t norm_at = run.output.find("Actual norm_max value: ");
    const std::size_t max_at = run.output.find("Frame MAX logc value: ");
    ASSERT_NE(norm_at, std::string::npos);
    ASSERT_NE(max_at, std::string::npos);
    ASSERT_EQ(std::sscanf(run.output.c_str() + norm_at, "Actual norm_max value: %f", &norm_max), 1);
    ASSERT_EQ(std::sscanf(run.output.c_str() + max_at, "Frame MAX logc value: %f", &printed), 1);
    ASSERT_GT(norm_max, 250.0f) << run.output;
    EXPECT_NEAR(printed, 20.0 * std::log1p(double(norm_max)), 1e-3) << run.output;
}
