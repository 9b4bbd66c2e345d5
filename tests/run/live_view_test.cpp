// The live view end to end, in private network namespaces: the simulator
// plays the array and the tracker, tandem_recorder records beside the
// viewer, and the viewer's exported frames are compared with offline imaging
// of the recording.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "private_network.h"
#include "tracking_protocol.h"
#include "tracking_service.h"
#include "test_support.h"
#include "virtual_display.h"

namespace {

using test_support::read_text;
using test_support::run_command;
using test_support::temp_dir;

// Apart from the command line checks, the tests here start the built programs from shell scripts
// inside a private network and let them write into a temporary directory. The scripts wait for
// known lines of output before they take the next step, and echo a phrase such as "did not" when a
// wait fails. The C++ side then searches the captured text for those phrases and statuses, and
// goes on to the exported volumes or the screenshot only when the run itself succeeded.
const std::string imager = ECHO_IMAGER_PATH;
const std::string recorder = TANDEM_RECORDER_PATH;
const std::string simulator = ARRAY_SIMULATOR_PATH;
const std::string grid = test_support::source_path("config/grid_default.txt");

// Sample number -> gid, from the viewer's "dataset/frame_gids.txt".
std::map<int, unsigned> exported_gids(const std::string& path)
{
    std::map<int, unsigned> gids;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int sample = -1;
        unsigned gid = 0;
        // A line that does not begin with two numbers is dropped, and a sample listed twice keeps
        // its last gid. "12 345" gives gids[12] = 345.
        if (fields >> sample >> gid) gids[sample] = gid;
    }
    return gids;
}

// Frame index in the recording -> gid: the recorder keeps every completed
// frame (one class, no tracking) in the order it completed them.
std::vector<unsigned> recorded_gids(const std::string& recorder_output, std::size_t kept)
{
    std::vector<unsigned> gids;
    // The regex needs a name: the iterators keep a pointer to it, so it must outlive the loop.
    const std::regex completed("Frame completed gid ([0-9]+)");
    // Stopping at kept means that completions logged beyond the recording's length get no index.
    for (auto it = std::sregex_iterator(recorder_output.begin(), recorder_output.end(), completed);
         it != std::sregex_iterator() && gids.size() < kept; ++it)
        gids.push_back(unsigned(std::stoul((*it)[1])));
    return gids;
}

// The simulator's stream (its options after the group; -L -T ./tracking.sock
// for its tracking service), the live view in live/ (`viewer`: its options
// after --live -g GRID) and the recorder beside it (`recorder`: its options
// before -o rec) once live.out shows `viewer_ready`; when the recorder has
// ended, Ctrl-C ends the view. The output has "recorder status N" and
// "viewer status N", and a line with "did not" for every step that timed out.
struct live_capture {
    std::string stream{};
    std::string viewer_environment{};
    std::string viewer{};
    std::string viewer_ready{};
    std::string recorder_environment{};
    std::string recorder{};
    int recorder_seconds = 60;
    int viewer_seconds = 2;
};

test_support::command_result run_live_capture(const live_capture& c, const std::string& dir)
{
    return private_network::run(
        "'" + simulator + "' -g 239.0.0.1 " + c.stream + " >sim.out 2>&1 & S=$!\n"
            "wait_for sim.out 'sending' || echo 'simulator did not start'\n"
            "mkdir live; cd live\n" + c.viewer_environment + "'" + imager + "' --live -g '" + grid + "' " + c.viewer +
            " >live.out 2>live.err & V=$!\ncd ..\n"
            "wait_for live/live.out '" + c.viewer_ready + "' || echo 'viewer did not get ready'\n" +
            c.recorder_environment + "'" + recorder + "' " + c.recorder + " -o rec >rec.out 2>&1 & R=$!\n"
            "wait_exit $R " + std::to_string(c.recorder_seconds) + " || echo 'recorder did not end'\n"
            "wait $R; echo \"recorder status $?\"\n"
            "sleep 0.3; kill -INT $V; wait_exit $V " + std::to_string(c.viewer_seconds) +
            " || echo 'viewer did not stop'\nwait $V; echo \"viewer status $?\"\nkill $S; wait $S\n",
        dir);
}

// The recording rec imaged offline into offline/dataset.
test_support::command_result image_offline(const temp_dir& dir)
{
    return run_command("mkdir -p '" + dir.file("offline") + "' && cd '" + dir.file("offline") + "' && '" + imager +
                       "' -i ../rec -t 2 -g '" + grid + "'");
}

TEST(LiveView, FramesImagedLiveEqualTheRecordingImagedOfflineBitForBit)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    const auto run = run_live_capture({.stream = "-f 8 -k 0 -R 30 -L -T ./tracking.sock",
                                       .viewer_environment = "HAND_TRACKING_SOCKET=../tracking.sock ",
                                       .viewer = "-t 2 -l -e",
                                       .viewer_ready = "Service Connected",
                                       .recorder = "-c 30"},
                                      dir.path().string());
    const std::string live_out = read_text(dir.file("live/live.out"));
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("viewer status 0"), std::string::npos)
        << run.output << live_out << read_text(dir.file("live/live.err"));
    EXPECT_EQ(run.output.find("did not"), std::string::npos) << run.output;
    EXPECT_NE(live_out.find("Service Connected"), std::string::npos) << live_out;

    const auto offline = image_offline(dir);
    ASSERT_EQ(offline.status, 0) << offline.output;

    const std::vector<unsigned> recorded = recorded_gids(read_text(dir.file("rec.out")), 30);
    ASSERT_EQ(recorded.size(), 30u);
    int compared = 0;
    for (const auto& [sample, gid] : exported_gids(dir.file("live/dataset/frame_gids.txt"))) {
        for (std::size_t k = 0; k < recorded.size(); ++k) {
            if (recorded[k] != gid) continue;
            for (const char* volume : {"data", "logc_data"}) {
                const std::string live = read_text(dir.file("live/dataset/" + std::string(volume) + std::to_string(sample) + ".raw"));
                const std::string off = read_text(dir.file("offline/dataset/" + std::string(volume) + std::to_string(k) + ".raw"));
                EXPECT_FALSE(live.empty()) << "gid " << gid;
                EXPECT_TRUE(live == off) << volume << " of gid " << gid << " (live sample " << sample
                                         << ", recorded frame " << k << ") differ";
            }
            ++compared;
        }
    }
    EXPECT_GE(compared, 2) << live_out;
}

// The label lines of a dataset's label file by sample number, without the
// sample's name (which numbers the samples of each export).
std::map<int, std::string> labels_by_sample(const std::string& path)
{
    std::map<int, std::string> labels;
    std::ifstream in(path);
    const std::regex line("data([0-9]+)\\.raw, (.*)");
    std::smatch m;
    for (std::string text; std::getline(in, text);)
        if (std::regex_match(text, m, line)) labels[std::stoi(m[1])] = m[2];
    return labels;
}

// Word 0 of every frame of a recording: with the simulator's "number" fault
// the frame's number in the stream, so its gid is that plus the first gid (1).
std::vector<unsigned> stamped_gids(const std::string& data_path)
{
    std::vector<unsigned> gids;
    std::ifstream in(data_path, std::ios::binary);
    uint32_t header[4] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[1] == 0) return gids;
    std::vector<uint32_t> frame(header[1]);
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size() * 4)))
        gids.push_back(frame[0] + 1u);
    return gids;
}

// The simulator's hands change at every array frame, half a frame period
// before its datagrams; a frame that waits for a free worker meanwhile must
// still carry the record of the moment it completed, as the recorder's does.
// Both processes take the record at their own completion: at 20 frames/s
// the hands change 25 ms from it on either side, a margin that a loaded
// machine does not eat.
void compare_live_and_recorded_labels(const std::string& viewer_options, const std::string& environment)
{
    temp_dir dir;
    const auto run = run_live_capture({.stream = "-f 15 -k 0 -R 20 -x number -L -T ./tracking.sock",
                                       .viewer_environment = environment + "HAND_TRACKING_SOCKET=../tracking.sock ",
                                       .viewer = viewer_options + " -l -e",
                                       .viewer_ready = "Service Connected",
                                       .recorder_environment = "HAND_TRACKING_SOCKET=./tracking.sock ",
                                       .recorder = "-c 15 -c 15 -c 15 -c 15 -l",
                                       .recorder_seconds = 120,
                                       .viewer_seconds = 5},
                                      dir.path().string());
    const std::string live_out = read_text(dir.file("live/live.out"));
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("viewer status 0"), std::string::npos)
        << run.output << live_out << read_text(dir.file("live/live.err"));
    EXPECT_EQ(run.output.find("did not"), std::string::npos) << run.output;

    const auto offline = image_offline(dir);
    ASSERT_EQ(offline.status, 0) << offline.output;

    const std::vector<unsigned> recorded = stamped_gids(dir.file("rec_data.raw"));
    ASSERT_EQ(recorded.size(), 60u);
    // The two processes each take the record newest at their own completion of
    // a frame; the hands change 25 ms from every completion, so they agree
    // unless one of them is held up longer than that. One such sample is
    // allowed, and only with the labels of the frame before or after: a record
    // taken at the wrong moment shows in many samples of a run.
    int compared = 0;
    std::set<int> held_up;
    std::set<std::string> distinct;
    for (const char* file : {"train_output.txt", "train_output_no_check.txt"}) {
        const auto live = labels_by_sample(dir.file("live/dataset/" + std::string(file)));
        const auto off = labels_by_sample(dir.file("offline/dataset/" + std::string(file)));
        ASSERT_EQ(off.size(), recorded.size()) << file;
        for (const auto& [sample, gid] : exported_gids(dir.file("live/dataset/frame_gids.txt"))) {
            const auto k = std::find(recorded.begin(), recorded.end(), gid);
            if (k == recorded.end()) continue;
            ASSERT_EQ(live.count(sample), 1u) << file << ": no label line for live sample " << sample;
            const int frame = int(k - recorded.begin());
            const std::string& expected = off.at(frame);
            distinct.insert(expected);
            ++compared;
            if (live.at(sample) == expected) continue;
            const bool neighbour = (frame > 0 && live.at(sample) == off.at(frame - 1)) ||
                                   (frame + 1 < int(off.size()) && live.at(sample) == off.at(frame + 1));
            if (neighbour) {
                held_up.insert(sample);
                std::printf("%s: live sample %d (gid %u) has the labels of a neighbouring frame\n", file, sample, gid);
            } else {
                ADD_FAILURE() << file << ": gid " << gid << " (live sample " << sample << ", recorded frame " << frame
                              << "): " << live.at(sample) << " instead of " << expected;
            }
        }
    }
    EXPECT_LE(held_up.size(), 1u) << "live samples with a neighbouring frame's labels";
    // Frames whose lines differ, so that a record one frame late shows.
    EXPECT_GE(compared, 2 * 4) << live_out;
    EXPECT_GE(distinct.size(), 4u) << live_out;
}

// The window's drawing holds the main thread, as a busy machine does.
TEST(LiveView, EveryLiveSampleCarriesTheLabelsOfTheRecordedFrame)
{
    REQUIRE_PRIVATE_NETWORK();
    struct view_case {
        const char* name;
        const char* options;
        bool window;
    } cases[] = {
        {"Exporting", "-t 2", false},
        {"ExportingBesideThePreview", "-t 2 -v 1", true},
    };
    for (const view_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<test_support::virtual_display> display;
        std::string x;
        if (c.window) {
            display = std::make_unique<test_support::virtual_display>();
            if (!display->running()) {
                std::printf("%s skipped: %s\n", c.name, display->reason().c_str());
                continue;
            }
            x = "DISPLAY=" + display->name() + " ";
        }
        compare_live_and_recorded_labels(c.options, x);
    }
}

// With the window open (-v 1) every frame the recorder completed beside the
// viewer is exported, or counted among the frames skipped while every worker
// was busy: drawing the window never loses a frame silently.
TEST(LiveView, WithTheWindowEveryCompletedFrameIsExportedOrCounted)
{
    REQUIRE_PRIVATE_NETWORK();
    test_support::virtual_display display;
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    const auto run = run_live_capture({.stream = "-f 8 -k 0 -R 20",
                                       .viewer_environment = "DISPLAY=" + display.name() + " ",
                                       .viewer = "-t 2 -v 1 -e",
                                       .viewer_ready = "frames of",
                                       .recorder = "-c 40",
                                       .viewer_seconds = 5},
                                      dir.path().string());
    const std::string live_out = read_text(dir.file("live/live.out"));
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("viewer status 0"), std::string::npos)
        << run.output << live_out << read_text(dir.file("live/live.err"));
    EXPECT_EQ(run.output.find("did not"), std::string::npos) << run.output;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(live_out, m, std::regex("([0-9]+) frames imaged, ([0-9]+) skipped"))) << live_out;
    const std::size_t imaged = std::stoul(m[1]);
    const std::size_t skipped = std::stoul(m[2]);
    const std::map<int, unsigned> exported = exported_gids(dir.file("live/dataset/frame_gids.txt"));
    EXPECT_EQ(exported.size(), imaged) << live_out;
    std::set<unsigned> exported_set;
    for (const auto& [sample, gid] : exported) {
        exported_set.insert(gid);
        EXPECT_TRUE(std::filesystem::exists(dir.file("live/dataset/data" + std::to_string(sample) + ".raw")))
            << "sample " << sample;
    }
    const std::vector<unsigned> recorded = recorded_gids(read_text(dir.file("rec.out")), 40);
    ASSERT_EQ(recorded.size(), 40u);
    std::size_t missing = 0;
    for (unsigned gid : recorded)
        if (exported_set.count(gid) == 0) ++missing;
    EXPECT_LE(missing, skipped) << "recorded frames neither exported nor counted as skipped\n" << live_out;
    EXPECT_GE(recorded.size() - missing, 2u) << live_out;
}

// -e into the dataset file: every frame with its gid, the volume bit for bit
// the recorded frame's of that gid imaged offline (h5py reads the file).
TEST(LiveView, ExportIntoTheDatasetFileKeepsEveryFramesGid)
{
    REQUIRE_PRIVATE_NETWORK();
    if (run_command("/usr/bin/python3 -c 'import h5py'").status != 0) GTEST_SKIP() << "h5py is not installed";
    temp_dir dir;
    const auto run = run_live_capture({.stream = "-f 8 -k 0 -R 30 -L -T ./tracking.sock",
                                       .viewer = "-t 2 -e --dataset-format h5",
                                       .viewer_ready = "frames of",
                                       .recorder = "-c 30"},
                                      dir.path().string());
    const std::string live_out = read_text(dir.file("live/live.out"));
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("viewer status 0"), std::string::npos) << run.output << live_out;
    EXPECT_NE(live_out.find("frames in dataset.h5\n"), std::string::npos) << live_out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("live/dataset"))) << "no folder beside the file";
    const auto offline = image_offline(dir);
    ASSERT_EQ(offline.status, 0) << offline.output;
    std::string recorded;
    for (unsigned gid : recorded_gids(read_text(dir.file("rec.out")), 30)) recorded += " " + std::to_string(gid);
    test_support::write_text(dir.file("compare.py"),
        "import sys, h5py, numpy as np\n"
        "recorded = [int(g) for g in sys.argv[1:]]\n"
        "f = h5py.File('live/dataset.h5', 'r')\n"
        "assert f['gids'].shape[0] == f['volumes'].shape[0] > 0, (f['gids'].shape, f['volumes'].shape)\n"
        "z, x, y = f['volumes'].shape[1:]\n"
        "compared = 0\n"
        "for n, gid in enumerate(f['gids'][:]):\n"
        "    if int(gid) not in recorded: continue\n"
        "    k = recorded.index(int(gid))\n"
        "    off = np.fromfile(f'offline/dataset/data{k}.raw', '<f4').reshape(z, x, y)\n"
        "    assert np.array_equal(f['volumes'][n], off), f'gid {gid} differs'\n"
        "    compared += 1\n"
        "print('compared', compared)\n");
    const auto c = run_command("cd '" + dir.path().string() + "' && /usr/bin/python3 compare.py" + recorded);
    EXPECT_EQ(c.status, 0) << c.output << live_out;
    EXPECT_EQ(c.output.find("compared 0"), std::string::npos) << c.output;
    EXPECT_EQ(c.output.find("compared 1\n"), std::string::npos) << c.output;
}

// Streams the imager cannot take end the view with a message and a status;
// malformed datagrams among good frames are counted and the view goes on.
TEST(LiveView, BadStreamsGetAMessageNeverACrash)
{
    REQUIRE_PRIVATE_NETWORK();
    // The options are added to the simulator's common ones, status is the viewer's exit status,
    // and message may appear on either of its streams. The first two cases expect status 10; the
    // last expects 0 from a viewer that goes on imaging.
    struct stream_case {
        const char* name;
        const char* simulator_options;
        int status;
        const char* message;
    } cases[] = {
        {"FramesTooShortForTheImager", "-w 1000 -f 2", 10, "give no sample after the discards"},
        {"FramesTooLongForTheChannelTables", "-w 60000 -f 2", 10, "do not fit the channel tables"},
        {"MalformedDatagramsAmongGoodFrames", "-f 4 -x junk:1", 0, "frames imaged"},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // The viewer starts first here, and one that has not ended after the wait is interrupted.
        // For one that has already ended, the kill fails with its error discarded, and wait still
        // returns the status it exited with.
        const auto run = private_network::run(
            "'" + imager + "' --live -g '" + grid + "' >live.out 2>live.err & V=$!\n"
            "'" + simulator + "' -g 239.0.0.1 -k 0 -R 20 " + c.simulator_options + " >sim.out 2>&1 & S=$!\n"
            "wait_exit $V 8; kill -INT $V 2>/dev/null\n"
            "wait $V; echo \"viewer status $?\"\nkill $S; wait $S\n",
            dir.path().string());
        const std::string out = read_text(dir.file("live.out")) + read_text(dir.file("live.err"));
        EXPECT_NE(run.output.find("viewer status " + std::to_string(c.status)), std::string::npos)
            << run.output << out << read_text(dir.file("sim.out"));
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

bool have(const char* tool) { return run_command(std::string("command -v ") + tool).status == 0; }

// The live window under Xvfb while the simulator sends a left hand in front
// of the array: the palm's marker (pure white) lies on the echo spot.
TEST(LiveView, ScreenshotShowsThePalmMarkerOnTheEcho)
{
    REQUIRE_PRIVATE_NETWORK();
    for (const char* tool : {"xdotool", "import"})
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    test_support::virtual_display display;
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    const std::string x = "DISPLAY=" + display.name() + " ";
    const auto run = private_network::run(
        "'" + simulator + "' -g 239.0.0.1 -f 8 -H 1 -k 0 -R 30 -L -T ./tracking.sock >sim.out 2>&1 & S=$!\n"
        "wait_for sim.out 'sending' || echo 'simulator did not start'\n" + x + "HAND_TRACKING_SOCKET=./tracking.sock '" +
            imager + "' --live -g '" + grid + "' -v 1 -l -t 2 >live.out 2>live.err & V=$!\n"
        "wait_for live.out 'Frame MAX' || echo 'no frame shown'\nsleep 2\n"
        "id=$(" + x + "xdotool search --onlyvisible --name 'Plane with global max value' | head -1)\n" + x +
            "timeout 20 import -window \"$id\" png:shot.png || echo 'no screenshot'\n"
        "kill -INT $V; wait_exit $V 2 || echo 'viewer did not stop within 1 s'\nwait $V\nkill $S; wait $S\n",
        dir.path().string());
    ASSERT_EQ(run.output.find("no "), std::string::npos) << run.output << read_text(dir.file("live.out"));
    EXPECT_EQ(run.output.find("did not"), std::string::npos) << run.output;
    const cv::Mat shot = cv::imread(dir.file("shot.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(shot.empty());

    // The slice lies inside its green outline; the echo is its bright blue to
    // cyan spot, the marker its white pixels (the texts are grey). The window
    // may scale the image a little, so colours are matched loosely.
    cv::Rect outline;
    for (int r = 0; r < shot.rows; ++r)
        for (int c = 0; c < shot.cols; ++c) {
            const cv::Vec3b p = shot.at<cv::Vec3b>(r, c);
            if (p[1] > 200 && p[0] < 60 && p[2] < 60) outline |= cv::Rect(c, r, 1, 1);
        }
    ASSERT_GT(outline.area(), 1000) << "no slice outline in the screenshot";
    // The echo spot: the pixels highest on the JET scale (green, then red,
    // rise above the blue background), the outline and grey texts aside.
    auto jet_level = [](cv::Vec3b p) {
        const bool outline_green = p[1] > 200 && p[0] < 60 && p[2] < 60;
        const bool grey = std::abs(p[0] - p[1]) < 30 && std::abs(p[1] - p[2]) < 30;
        return outline_green || grey ? -1 : p[1] + 2 * p[2];
    };
    int top = -1;
    std::vector<cv::Point> marker;
    for (int r = outline.y; r < outline.y + outline.height; ++r)
        for (int c = outline.x; c < outline.x + outline.width; ++c) {
            const cv::Vec3b p = shot.at<cv::Vec3b>(r, c);
            if (p[0] >= 240 && p[1] >= 240 && p[2] >= 240) marker.emplace_back(c, r);
            top = std::max(top, jet_level(p));
        }
    double sx = 0, sy = 0;
    int echo_pixels = 0;
    for (int r = outline.y; r < outline.y + outline.height; ++r)
        for (int c = outline.x; c < outline.x + outline.width; ++c)
            if (jet_level(shot.at<cv::Vec3b>(r, c)) >= top - 10) {
                sx += c;
                sy += r;
                ++echo_pixels;
            }
    ASSERT_GT(echo_pixels, 0) << "no echo in the slice";
    ASSERT_FALSE(marker.empty()) << "no palm marker";
    const cv::Point2f echo(float(sx / echo_pixels), float(sy / echo_pixels));
    double nearest = 1e9;
    for (const cv::Point& m : marker) nearest = std::min(nearest, double(cv::norm(cv::Point2f(m) - echo)));
    EXPECT_LE(nearest, 12.0) << "echo spot at " << echo << ", nearest marker pixel " << nearest << " px away";
}

// The live video in real time: 30 frames, 1.5 s of silence, 30 more, as the
// recorder beside the viewer captured them. Each frame carries its send time
// (word 1, 100 us units), so the capture's span is read from the recording.
TEST(LiveView, TheVideoLastsAsLongAsTheCaptureSilenceIncluded)
{
    REQUIRE_PRIVATE_NETWORK();
    test_support::virtual_display display;
    if (!display.running()) GTEST_SKIP() << display.reason();
    temp_dir dir;
    const std::string x = "DISPLAY=" + display.name() + " ";
    const std::string send = "'" + simulator + "' -g 239.0.0.1 -f 30 -R 30 -x number ";
    const auto run = private_network::run(
        x + "'" + imager + "' --live -g '" + grid + "' -v 1 -t 2 -o live.avi >live.out 2>live.err & V=$!\n"
        "wait_for live.out 'waiting for the array' || echo 'viewer did not start'\n"
        "'" + recorder + "' -c 1000 -o rec >rec.out 2>&1 & R=$!\nsleep 0.5\n" +
        send + ">sim1.out 2>&1 || echo 'first simulator failed'\nsleep 1.5\n" +
        send + "-G 31 >sim2.out 2>&1 || echo 'second simulator failed'\nsleep 0.3\n"
        "kill -INT $R; wait_exit $R 5 || { echo 'recorder did not stop'; kill -9 $R; }\nwait $R; echo \"recorder status $?\"\n"
        "kill -INT $V; wait_exit $V 5 || { echo 'viewer did not stop'; kill -9 $V; }\nwait $V; echo \"viewer status $?\"\n",
        dir.path().string());
    ASSERT_EQ(run.output.find("did not"), std::string::npos) << run.output << read_text(dir.file("live.out"));
    ASSERT_EQ(run.output.find("failed"), std::string::npos) << run.output;
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("viewer status 0"), std::string::npos) << run.output << read_text(dir.file("live.err"));

    // The recording: a 16-byte header (word 1: words per frame), then the frames.
    const std::string raw = read_text(dir.file("rec_data.raw"));
    ASSERT_GE(raw.size(), 16u);
    auto word = [&](std::size_t at) {
        uint32_t w = 0;
        std::memcpy(&w, raw.data() + at, 4);
        return w;
    };
    const std::size_t frame_bytes = std::size_t(word(4)) * 4;
    ASSERT_GT(frame_bytes, 8u);
    const std::size_t frames = (raw.size() - 16) / frame_bytes;
    ASSERT_GE(frames, 50u) << "of the 60 frames sent";
    const double capture_s = double(uint32_t(word(16 + (frames - 1) * frame_bytes + 4) - word(16 + 4))) * 1e-4;
    ASSERT_GT(capture_s, 2.5) << "the pause is part of the capture";

    cv::VideoCapture video(dir.file("live.avi"));
    ASSERT_TRUE(video.isOpened());
    const double video_s = video.get(cv::CAP_PROP_FRAME_COUNT) / video.get(cv::CAP_PROP_FPS);
    EXPECT_NEAR(video_s, capture_s, 0.05 * capture_s) << "video " << video_s << " s, capture " << capture_s << " s";
    std::printf("live video %.3f s, capture %.3f s (%zu frames recorded)\n", video_s, capture_s, frames);
}

TEST(LiveView, CommandLineRefusesWhatTheLiveViewCannotDo)
{
    struct cli_case {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"--live 239.0.0.1:0", "the port must be a number from 1 to 65535"},
        {"--live 10.1.2.3", "the group must be a dotted IPv4 multicast address"},
        {"--live=239.0.0.1:x", "the port must be a number"},
        {"--live -i rec", "leave out -i"},
        {"-l", "belong to the live view"},
        {"-e", "belong to the live view"},
    };
    for (const cli_case& c : cases) {
        const auto r = run_command(imager + " -g '" + grid + "' " + c.arguments);
        EXPECT_EQ(r.status, 255) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

}  // namespace

// The tracking service of the test's own sends a message that breaks the
// stream, then goes away: the viewer reconnects, says so, and goes on imaging
// until it is stopped.
TEST(LiveView, ATrackingServiceThatBreaksOrGoesAwayDoesNotEndTheView)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    tracking_service service(tracking_service::settings{dir.file("tracking.sock")});
    std::string error;
    ASSERT_TRUE(service.start(error)) << error;
    auto viewer = private_network::spawn(
        "'" + simulator + "' -g 239.0.0.1 -f 4 -k 0 -R 20 >sim.out 2>&1 & S=$!\n"
            "HAND_TRACKING_SOCKET=./tracking.sock '" + imager + "' --live -g '" + grid + "' -t 1 -l & V=$!\n"
            "while [ ! -e stop ]; do sleep 0.1; done\n"
            "kill -INT $V; wait $V; echo \"viewer status $?\"\n"
            "kill $S 2>/dev/null; wait $S; exit 0\n",  // the simulator may have ended by itself
        dir.path().string());
    ASSERT_TRUE(viewer->wait_for("Service Connected")) << viewer->output();
    service.send_raw(tracking_message_bytes(2, std::vector<uint8_t>(100000, 0x7f)));
    ASSERT_TRUE(viewer->wait_for(", reconnecting")) << viewer->output();
    service.stop();
    // Frames imaged without the service: the first frame has come (on a busy
    // machine, or under a sanitizer, that may take seconds), and then some.
    ASSERT_TRUE(viewer->wait_for("Hand tracking: no service at ./tracking.sock", std::chrono::seconds(120)))
        << viewer->output();
    ASSERT_TRUE(viewer->wait_for("Live view: frames of", std::chrono::seconds(120))) << viewer->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    test_support::write_text(dir.file("stop"), "");
    EXPECT_EQ(viewer->wait(), 0);
    const std::string out = viewer->output();
    EXPECT_NE(out.find("viewer status 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Hand tracking: no service at ./tracking.sock"), std::string::npos) << out;
    std::smatch imaged;
    ASSERT_TRUE(std::regex_search(out, imaged, std::regex("([0-9]+) frames imaged"))) << out;
    EXPECT_GT(std::stoi(imaged[1]), 0) << out;
}
