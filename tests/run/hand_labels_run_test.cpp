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

namespace {

// How often the run opened a file whose name ends in `name` (strace's
// openat lines of every thread).
int opens_of(const std::string& trace, const std::string& name)
{
    return test_support::count_of(trace, "/" + name + "\"") + test_support::count_of(trace, "\"" + name + "\"");
}

// A run reads each of its inputs once, however many workers it has: the
// overlay file (the workers share the one grid that read it)
// and the hand file (-a draws the records the labels read).
TEST(RunInputs, EachInputIsOpenedOnceWhateverTheWorkers)
{
    if (run_command("command -v strace").status != 0) GTEST_SKIP() << "strace is not installed";
    if (run_command("strace -f -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
    const bool display = run_command("command -v xvfb-run").status == 0;
    temp_dir dir;
    const std::string in_dir = "cd '" + dir.path().string() + "' && ";
    ASSERT_EQ(run_command(in_dir + ARRAY_SIMULATOR_PATH + " -o hands -f 6 -H 1").status, 0);
    test_support::write_text(dir.file("overlay_calibration.yaml"),
                             "%YAML:1.0\nSettings:\n  Overlay_Upscale: 1.5\n  Overlay_Offset: 3\n");
    struct run_case {
        const char* name;
        const char* options;
        bool needs_display;
    } cases[] = {
        {"FourWorkers", "-t 4 -v 0", false},
        {"FourWorkersWithHandsDrawn", "-t 4 -v 1 -a -o shown.avi", true},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_display && !display) continue;
        // LeakSanitizer cannot run under a tracer: a sanitizer build leaves its leak check out here.
        const auto run = run_command(in_dir + "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " +
                                     (c.needs_display ? "xvfb-run -a " : "") +
                                     "strace -f -qq -e trace=open,openat -o trace.txt " + ECHO_IMAGER_PATH +
                                     " -i hands -g '" + test_support::source_path("config/grid_default.txt") +
                                     "' " + c.options);
        ASSERT_EQ(run.status, 0) << run.output;
        const std::string trace = read_text(dir.file("trace.txt"));
        EXPECT_EQ(opens_of(trace, "overlay_calibration.yaml"), 1) << run.output;
        EXPECT_EQ(opens_of(trace, "hands_leap.txt"), 1) << run.output;
        EXPECT_EQ(opens_of(trace, "hands_data.raw"), 1) << run.output;
    }
}

}  // namespace
