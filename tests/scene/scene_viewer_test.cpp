// echo_imager -v 2 under a private virtual display, driven as a user would:
// every viewer loop (the start-up view, then the scenes of the 100th frame)
// is ended with the viewer's exit key sent to its window, after a
// screenshot that must show the scene.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "test_support.h"
#include "virtual_display.h"

using test_support::run_command;
using test_support::spawned_process;
using test_support::temp_dir;

namespace {

// 21 x 21 rays 10 mm apart on y = -100 mm, 50 depths of 4 mm.
const char* const viewer_grid = "0\n1\n-100\n-100\n-100\n200\n10\n4\n";

struct display_tools {
    std::string display;  // DISPLAY of the commands
    std::string x(const std::string& command) const { return "DISPLAY=" + display + " " + command; }

    // Ids of the visible windows whose title matches the pattern.
    std::vector<std::string> visible(const std::string& title_pattern) const
    {
        std::istringstream lines(run_command(x("xdotool search --onlyvisible --name '" + title_pattern + "'")).output);
        std::vector<std::string> ids;
        for (std::string id; std::getline(lines, id);)
            if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) ids.push_back(id);
        return ids;
    }
    // Waits for a visible window of that title, reading the program's output
    // meanwhile so that it never blocks on a full pipe; empty when none came.
    std::string wait_for_window(const std::string& title_pattern, spawned_process& program,
                                std::chrono::seconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline && !program.output_closed()) {
            auto ids = visible(title_pattern);
            if (!ids.empty()) return ids.back();
            program.wait_for("\x01", std::chrono::milliseconds(200));
        }
        return "";
    }
    bool wait_until_gone(const std::string& id, spawned_process& program, std::chrono::seconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto ids = visible(".");
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
            program.wait_for("\x01", std::chrono::milliseconds(200));
        }
        return false;
    }
    void key(const std::string& id, const std::string& key_name) const
    {
        run_command(x("xdotool key --window " + id + " " + key_name));
    }
    cv::Mat screenshot(const std::string& id, const std::string& path) const
    {
        run_command(x("timeout 20 import -window " + id + " 'png:" + path + "'"));
        return cv::imread(path, cv::IMREAD_COLOR);
    }
};

// What a screenshot shows, against the viewer's background, a vertical
// gradient with red = green and blue = twice that.
struct scene_pixels {
    int white = 0;  // outline, labels and hand lines
    int green = 0;  // microphone tiles, the y axis
    int voxel = 0;  // JET's low, blue end: most voxels of a frame
    int head = 0;   // off the background above the outline: the sensor head
    int voxel_in_outline = 0;
};

scene_pixels classify(const cv::Mat& shot)
{
    scene_pixels p;
    if (shot.empty()) return p;
    // White and light grey (thin white lines are blended with the background).
    auto is_white = [](cv::Vec3b c) {
        const int low = std::min({c[0], c[1], c[2]}), high = std::max({c[0], c[1], c[2]});
        return low >= 140 && high - low <= 40;
    };
    auto is_voxel = [](cv::Vec3b c) { return c[0] >= 180 && c[2] <= 60 && c[0] >= c[1] + 80; };
    auto is_background = [](cv::Vec3b c) {
        return std::abs(int(c[2]) - int(c[1])) <= 20 && std::abs(int(c[0]) - 2 * int(c[2])) <= 30;
    };
    // The outline: from the first row that holds a long white edge, the
    // white pixels' bounding box (the head's labels lie before that row).
    int top = shot.rows, bottom = -1, left = shot.cols, right = -1;
    for (int y = 0; y < shot.rows; ++y) {
        int white_in_row = 0;
        for (int x = 0; x < shot.cols; ++x) {
            const cv::Vec3b c = shot.at<cv::Vec3b>(y, x);
            white_in_row += is_white(c);
            if (c[1] >= 100 && c[1] >= 2 * c[2] + 40 && c[1] >= 2 * c[0] + 40) ++p.green;
            if (is_voxel(c)) ++p.voxel;
        }
        p.white += white_in_row;
        if (white_in_row >= 20) top = std::min(top, y);
    }
    for (int y = top; y < shot.rows; ++y)
        for (int x = 0; x < shot.cols; ++x)
            if (is_white(shot.at<cv::Vec3b>(y, x)))
                bottom = std::max(bottom, y), left = std::min(left, x), right = std::max(right, x);
    for (int y = top + 1; y < bottom; ++y)
        for (int x = left + 1; x < right; ++x) p.voxel_in_outline += is_voxel(shot.at<cv::Vec3b>(y, x));
    // The head lies before the near face, the outline's first long edge.
    for (int y = 0; y < std::min(top, shot.rows); ++y)
        for (int x = 0; x < shot.cols; ++x) p.head += !is_background(shot.at<cv::Vec3b>(y, x));
    return p;
}

std::string describe(const scene_pixels& p)
{
    return "white " + std::to_string(p.white) + ", green " + std::to_string(p.green) + ", voxel " +
           std::to_string(p.voxel) + " (" + std::to_string(p.voxel_in_outline) + " in the outline), head " +
           std::to_string(p.head);
}

bool have(const char* tool) { return run_command(std::string("command -v ") + tool).status == 0; }

}  // namespace

TEST(SceneViewer, StartUpViewAndTheScenesOfThe100thFrameEachEndWithTheViewersExitKey)
{
    for (const char* tool : {"xdotool", "import"})
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    test_support::virtual_display display;
    if (!display.running()) GTEST_SKIP() << display.reason();
    const display_tools tools{display.name()};

    temp_dir dir;
    test_support::write_text(dir.file("grid.txt"), viewer_grid);
    // A strong reflector inside the grid and hand records without hands: 100 frames.
    auto sim = run_command("cd " + dir.path().string() + " && " + ARRAY_SIMULATOR_PATH +
                           " -o scene -f 100 -w 20000 -p 0,-250,0,20");
    ASSERT_EQ(sim.status, 0) << sim.output;

    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    spawned_process imager({ECHO_IMAGER_PATH, "-i", "scene", "-g", "grid.txt", "-v", "2"}, dir.path().string());

    struct expected_scene {
        const char* title;  // the viewer names its window "Viz - <name>"
        const char* what;
        const char* file;
        cv::Mat shot;
    } scenes[] = {{"Array$", "start-up view", "start_up.png", {}},
                  {"Array$", "array-frame scene", "array_frame.png", {}},
                  {"Array by index$", "grid-index scene", "by_index.png", {}}};
    for (auto& scene : scenes) {
        const std::string id = tools.wait_for_window(scene.title, imager, std::chrono::seconds(120));
        ASSERT_FALSE(id.empty()) << "no window for the " << scene.what << "; visible windows: "
                                 << run_command(tools.x("xdotool search --onlyvisible --name .")).output
                                 << "\n" << imager.output();
        // The viewer frames each window's first scene itself: no "r" pressed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // the viewer's loop is running
        scene.shot = tools.screenshot(id, dir.file(scene.file));
        tools.key(id, "e");  // the viewer's exit key
        ASSERT_TRUE(tools.wait_until_gone(id, imager, std::chrono::seconds(60)))
            << scene.what << " stayed open\n" << imager.output();
    }
    ASSERT_EQ(imager.wait(), 0) << imager.output();
    EXPECT_NE(imager.output().find("Exiting, 100 / 100 data sets processed, 100 %\r\n"), std::string::npos)
        << imager.output();

    const scene_pixels start_up = classify(scenes[0].shot);
    const scene_pixels array_frame = classify(scenes[1].shot);
    const scene_pixels by_index = classify(scenes[2].shot);
    for (const auto& scene : scenes) ASSERT_FALSE(scene.shot.empty()) << "no screenshot of the " << scene.what;
    EXPECT_GE(start_up.white, 300) << "outline: " << describe(start_up);
    EXPECT_GE(start_up.head, 10) << "microphones and speaker: " << describe(start_up);
    EXPECT_LE(start_up.voxel_in_outline, 5) << "no voxels before the first frame: " << describe(start_up);
    EXPECT_GE(array_frame.white, 300) << describe(array_frame);
    EXPECT_GE(array_frame.green, 20) << describe(array_frame);
    EXPECT_GE(array_frame.voxel_in_outline, 300) << "voxels: " << describe(array_frame);
    EXPECT_GE(by_index.white, 100) << describe(by_index);
    // Grid-index voxels are half a unit wide: a few pixels each at the reset camera.
    EXPECT_GE(by_index.voxel_in_outline, 20) << "voxels: " << describe(by_index);
    for (const auto& scene : scenes) std::printf("%s: %s\n", scene.what, describe(classify(scene.shot)).c_str());
}

// A display that does not answer is refused before the viewers are made.
TEST(SceneViewer, ADisplayThatDoesNotAnswerIsRefusedWithoutAnAbort)
{
    const test_support::unserved_display unserved;
    ASSERT_FALSE(unserved.name().empty()) << "no display number free";
    const std::string dead = unserved.name();
    temp_dir dir;
    test_support::write_text(dir.file("grid.txt"), viewer_grid);
    auto r = run_command("cd " + dir.path().string() + " && env -u WAYLAND_DISPLAY DISPLAY=" + dead + " " +
                         ECHO_IMAGER_PATH + " -g grid.txt -v 2");
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find("ERROR: the 3D view (-v 2) needs a display, but the display \"" + dead +
                            "\" does not answer; use -v 0 or a virtual display (xvfb-run)\n"),
              std::string::npos)
        << r.output;
}

// The viewers draw with OpenGL: a display without it is refused as well.
TEST(SceneViewer, ADisplayWithoutOpenGlIsRefusedWithoutAnAbort)
{
    test_support::virtual_display display({"-extension", "GLX"});
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    test_support::write_text(dir.file("grid.txt"), viewer_grid);
    auto r = run_command("cd " + dir.path().string() + " && env -u WAYLAND_DISPLAY DISPLAY=" + display.name() + " " +
                         ECHO_IMAGER_PATH + " -g grid.txt -v 2");
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find("ERROR: the 3D view (-v 2) needs a display, but the display \"" + display.name() +
                            "\" has no OpenGL (GLX) extension; use -v 0 or a virtual display (xvfb-run)\n"),
              std::string::npos)
        << r.output;
}
