// echo_imager's windows when the X server does what it likes: a server that
// goes away under a running preview or 3D view ends the run with status 255
// and a message (not the toolkits' exit(1) or abort()), and a server that
// resets or ends when its last client leaves still serves the whole run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"
#include "virtual_display.h"

namespace {

using test_support::run_command;
using test_support::spawned_process;
using test_support::temp_dir;

// 21 x 21 rays 10 mm apart on y = -100 mm, 50 depths of 4 mm.
const char* const small_grid = "0\n1\n-100\n-100\n-100\n200\n10\n4\n";

bool have(const std::string& tool) { return run_command("command -v " + tool).status == 0; }

// Whether a window whose title matches is visible on the display.
bool window_visible(const test_support::virtual_display& display, const std::string& title_pattern)
{
    const auto found = run_command(display.command_prefix() + "xdotool search --onlyvisible --name '" +
                                   title_pattern + "'");
    return found.status == 0 && !found.output.empty();
}

struct display_loss_case {
    const char* verbosity;
    const char* shown;  // what tells that the window is up
};

class DisplayGoesAway : public testing::TestWithParam<display_loss_case> {};

TEST_P(DisplayGoesAway, TheRunEndsWith255AndSaysSo)
{
    if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const display_loss_case& c = GetParam();
    test_support::virtual_display display;
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    test_support::write_text(dir.file("grid.txt"), small_grid);
    // Enough frames that the preview is still running when the display goes.
    const int frames = 300;
    test_support::write_text(dir.file("run_data.raw"), test_support::header_bytes(4, 10000, frames, 0) +
                                                           test_support::random_frames(frames, 10000));

    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    spawned_process imager({ECHO_IMAGER_PATH, "-i", "run", "-g", "grid.txt", "-v", c.verbosity, "-o", "run.avi"},
                           dir.path().string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!window_visible(display, c.shown) && !imager.output_closed() &&
           std::chrono::steady_clock::now() < deadline)
        imager.wait_for("\x01", std::chrono::milliseconds(200));
    ASSERT_FALSE(imager.output_closed()) << "the run ended before its window showed\n" << imager.output();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window\n" << imager.output();

    display.stop();
    // Another server may take the number at once (Xvfb takes the lowest free
    // one): the run's display is gone all the same.
    const test_support::virtual_display successor;
    const std::string message = "ERROR: the display \"" + display.name() + "\" stopped answering; the run ends\n";
    EXPECT_TRUE(imager.wait_for(message, std::chrono::seconds(60))) << imager.output();
    EXPECT_EQ(imager.wait(), 255) << imager.output();
    EXPECT_EQ(imager.output().find("Exiting,"), std::string::npos) << imager.output();
}

INSTANTIATE_TEST_SUITE_P(Views, DisplayGoesAway,
                         testing::Values(display_loss_case{"1", "^Plane with global max value"}, display_loss_case{"2", "Viz - Array$"}),
                         [](const auto& info) { return std::string("Verbosity") + info.param.verbosity; });

// The probe's connection ends before the toolkit's begins unless the probe
// keeps it: a server started with -terminate would be gone by then.
TEST(DisplayServer, OneThatEndsWithItsLastClientServesTheWholeRun)
{
    test_support::virtual_display display({"-terminate"}, test_support::virtual_display::when_idle::reset);
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    const std::string in_dir = "cd " + dir.path().string() + " && ";
    test_support::write_text(dir.file("grid.txt"), small_grid);
    const auto sim = run_command(in_dir + ARRAY_SIMULATOR_PATH + " -o three -f 3");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const auto run = run_command(in_dir + display.command_prefix() + ECHO_IMAGER_PATH +
                                 " -i three -g grid.txt -v 1 -o three.avi");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Exiting, 3 / 3 data sets processed, 100 %"), std::string::npos) << run.output;
    EXPECT_EQ(test_support::count_of(run.output, "Frame MAX logc value: "), 3) << run.output;
}

}  // namespace
