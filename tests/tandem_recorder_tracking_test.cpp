// tandem_recorder -l as a user runs it: the simulator plays the array and the
// hand tracker inside a private network namespace, the recorder keeps frames
// by the class of the hands beside them, and echo_imager finds the labelled
// hands where the echoes are. Services of the tests' own (bad or stalling
// trackers) run in the test process on a socket in the scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "array_simulation.h"
#include "leap_record.h"
#include "private_network.h"
#include "test_support.h"
#include "tracking_service.h"

using test_support::read_text;
using test_support::temp_dir;
using namespace std::chrono_literals;

namespace {

const std::string recorder = TANDEM_RECORDER_PATH;
const std::string simulator = ARRAY_SIMULATOR_PATH;
constexpr uint32_t frame_bytes = 51700 * 4;  // the simulator's default frame

std::vector<std::string> frames_of(const std::string& path)
{
    const std::string all = read_text(path);
    std::vector<std::string> frames;
    for (std::size_t at = 16; at + frame_bytes <= all.size(); at += frame_bytes) frames.push_back(all.substr(at, frame_bytes));
    return frames;
}

std::vector<leap_frame_data_t> records_of(const std::string& path)
{
    std::vector<leap_frame_data_t> records;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return records;
    leap_frame_data_t r{};
    while (read_leap_record(f, r)) records.push_back(r);
    std::fclose(f);
    return records;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line without its first two tokens (frame id, hand count): the hands.
std::string hands_text(const std::string& line)
{
    std::size_t at = line.find(';');
    at = line.find(';', at + 1);
    return line.substr(at + 1);
}

// The simulator streaming the hand scene (frames of classes 0, 1, 2, 3 in
// turn) with its tracking service, in the background of a namespace script.
// The scene's hands change half a frame period before its datagrams: at
// `rate` frames/s the recorder must store a record within that time of a
// frame's completion (17 ms at 30 frames/s).
std::string start_simulator(const std::string& extra = "", int rate = 30)
{
    return "'" + simulator + "' -g 239.0.0.1 -o scene -f 8 -k 0 -R " + std::to_string(rate) +
           " -T ./tracking.sock " + extra +
           " >sim.out 2>&1 &\nS=$!\nwait_for sim.out 'sending' || echo 'simulator did not start'\n";
}

const char* stop_simulator = "kill $S\nwait $S\n";

// Runs `script` in a fresh namespace in the background, output on a pipe.
std::unique_ptr<test_support::spawned_process> spawn_in_namespace(const std::string& script, const temp_dir& dir)
{
    return private_network::spawn(script, dir.path().string());
}

struct grid_cell {
    float ix, iy, iz;
};

constexpr int x_steps = 53, y_steps = 150, z_steps = 53;

grid_cell strongest_cell(const std::string& path)
{
    std::vector<float> volume(std::size_t(x_steps) * y_steps * z_steps);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(volume.data()), std::streamsize(volume.size() * sizeof(float)));
    EXPECT_TRUE(in.good()) << path;
    std::size_t best = 0;
    for (std::size_t i = 1; i < volume.size(); ++i)
        if (volume[i] > volume[best]) best = i;
    return {float(best / y_steps % x_steps), float(best % y_steps), float(best / (std::size_t(y_steps) * x_steps))};
}

bool within_two_cells(grid_cell a, grid_cell b)
{
    return std::fabs(a.ix - b.ix) <= 2.0f && std::fabs(a.iy - b.iy) <= 2.0f && std::fabs(a.iz - b.iz) <= 2.0f;
}

}  // namespace

TEST(TandemRecorderTracking, KeepsFiveFramesOfEachClassWithTheHandsThatMadeThem)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    const auto run = private_network::run(
        // 10 frames/s: 50 ms for each record, also in a sanitizer build on a busy machine.
        start_simulator("", 10) + "HAND_TRACKING_SOCKET=./tracking.sock '" + recorder +
            "' -c 5 -c 5 -c 5 -c 5 -o rec -l >rec.out 2>rec.err\necho \"recorder status $?\"\n" + stop_simulator,
        dir.path().string());
    const std::string rec_out = read_text(dir.file("rec.out"));
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos)
        << run.output << rec_out << read_text(dir.file("rec.err")) << read_text(dir.file("sim.out"));
    EXPECT_NE(rec_out.find("Service Connected\n"), std::string::npos) << rec_out;
    EXPECT_NE(rec_out.find("Leap Frame Id: "), std::string::npos) << rec_out;
    EXPECT_NE(rec_out.find("Leap data stored to buffer "), std::string::npos) << rec_out;

    // Each kept frame is one of the scene's; its record holds that frame's hands.
    const std::vector<std::string> scene = frames_of(dir.file("scene_data.raw"));
    const std::vector<std::string> scene_lines = lines_of(dir.file("scene_leap.txt"));
    const std::vector<leap_frame_data_t> scene_records = records_of(dir.file("scene_leap.txt"));
    ASSERT_EQ(scene.size(), 8u);
    ASSERT_EQ(scene_records.size(), 8u);
    const std::vector<std::string> got = frames_of(dir.file("rec_data.raw"));
    const std::vector<std::string> got_lines = lines_of(dir.file("rec_leap.txt"));
    const std::vector<leap_frame_data_t> got_records = records_of(dir.file("rec_leap.txt"));
    ASSERT_EQ(got.size(), 20u);
    ASSERT_EQ(got_lines.size(), 20u);
    ASSERT_EQ(got_records.size(), 20u);
    int per_class[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < got.size(); ++k) {
        int f = -1;
        for (std::size_t i = 0; i < scene.size(); ++i)
            if (scene[i] == got[k]) f = int(i);
        ASSERT_GE(f, 0) << "kept frame " << k << " is none of the scene's";
        EXPECT_EQ(frame_class(got_records[k]), frame_class(scene_records[std::size_t(f)])) << "kept frame " << k;
        EXPECT_EQ(hands_text(got_lines[k]), hands_text(scene_lines[std::size_t(f)])) << "kept frame " << k;
        EXPECT_EQ(got_records[k].hand_count, scene_records[std::size_t(f)].hand_count);
        EXPECT_NE(got_records[k].frame_id, 0u);
        ++per_class[frame_class(got_records[k])];
    }
    for (int c = 0; c < 4; ++c) EXPECT_EQ(per_class[c], 5) << "class " << c;

    // The imager finds the labelled hands where the echoes peak.
    const auto imaged = test_support::run_command("cd '" + dir.path().string() + "' && '" ECHO_IMAGER_PATH "' -i rec -t 2 -g '" +
                                                  test_support::source_path("config/grid_default.txt") + "'");
    ASSERT_EQ(imaged.status, 0) << imaged.output;
    int checked = 0;
    for (const std::string& line : lines_of(dir.file("dataset/train_output.txt"))) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        ASSERT_EQ(fields.size(), 14u) << line;
        const int cls = std::stoi(fields[1]);
        if (cls == 0) continue;
        const grid_cell peak = strongest_cell(dir.file("dataset/" + fields[0]));
        const grid_cell left{std::stof(fields[2]), std::stof(fields[3]), std::stof(fields[4])};
        const grid_cell right{std::stof(fields[8]), std::stof(fields[9]), std::stof(fields[10])};
        const bool near = ((cls & 1) && within_two_cells(peak, left)) || ((cls & 2) && within_two_cells(peak, right));
        EXPECT_TRUE(near) << "the peak " << peak.ix << "," << peak.iy << "," << peak.iz << " is near no palm of " << line;
        ++checked;
    }
    EXPECT_GE(checked, 10) << "hands inside the grid";
}

// With a leading --bg, as a recorder run in the background is started.
TEST(TandemRecorderTracking, LeftQuotaKeepsOnlyLeftHandFrames)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    const auto run = private_network::run(
        start_simulator() + "HAND_TRACKING_SOCKET=./tracking.sock '" + recorder +
            "' --bg -c 0 -c 3 -o rec -l >rec.out 2>rec.err\necho \"recorder status $?\"\n" + stop_simulator,
        dir.path().string());
    ASSERT_NE(run.output.find("recorder status 0"), std::string::npos) << run.output << read_text(dir.file("rec.out"));
    const std::vector<leap_frame_data_t> records = records_of(dir.file("rec_leap.txt"));
    ASSERT_EQ(records.size(), 3u);
    for (const leap_frame_data_t& r : records) {
        EXPECT_EQ(frame_class(r), 1);
        EXPECT_EQ(r.hand_count, 1u);
    }
    EXPECT_EQ(frames_of(dir.file("rec_data.raw")).size(), 3u);
    EXPECT_NE(read_text(dir.file("rec.out")).find("(n,l,r,b) : 0,1,0,0"), std::string::npos);
}

// The failed start leaves an earlier pair of the same prefix as it was.
TEST(TandemRecorderTracking, NoServiceEndsWithLeapDeviceNotResponding)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    test_support::write_text(dir.file("rec_data.raw"), "an earlier recording");
    test_support::write_text(dir.file("rec_leap.txt"), "its records\n");
    const auto run = private_network::run("HAND_TRACKING_SOCKET=./nobody.sock '" + recorder +
                                              "' -c 5 -o rec -l >rec.out 2>rec.err\necho \"recorder status $?\"\n",
                                          dir.path().string());
    EXPECT_NE(run.output.find("recorder status 1"), std::string::npos) << run.output;
    const std::string out = read_text(dir.file("rec.out"));
    EXPECT_NE(out.find("Initialized\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Leap device not responding, exiting ...\n"), std::string::npos) << out;
    EXPECT_NE(read_text(dir.file("rec.err")).find("Hand tracking: no service at ./nobody.sock"), std::string::npos);
    EXPECT_EQ(read_text(dir.file("rec_data.raw")), "an earlier recording");
    EXPECT_EQ(read_text(dir.file("rec_leap.txt")), "its records\n");
}

// A service of the test's own that reports a left hand, and the recorder
// capturing `left_frames` left-hand frames from it in a private network.
struct left_hand_capture {
    temp_dir dir;
    tracking_service service{tracking_service::settings{dir.file("tracking.sock")}};
    leap_frame_data_t left{};
    std::unique_ptr<test_support::spawned_process> p;
    std::string error;

    explicit left_hand_capture(int left_frames)
    {
        if (!service.start(error)) return;
        std::vector<reflector> ignored;
        hand_scene_frame(1, 1, ignored, left);
        service.set_hands(left);
        p = spawn_in_namespace("'" + simulator + "' -g 239.0.0.1 -f 1 -H 1 -k 0 -R 30 >sim.out 2>&1 &\nS=$!\n"
                               "HAND_TRACKING_SOCKET=./tracking.sock '" + recorder + "' -c 0 -c " +
                                   std::to_string(left_frames) + " -o rec -l\n"
                               "echo \"recorder status $?\"\n" + stop_simulator,
                               dir);
    }
    bool started() const { return p != nullptr; }
};

// A service of the test's own: a left hand, then every kind of bad message
// mid-capture, then the left hand again. The recorder drops the bad ones and
// completes its quota with good records.
TEST(TandemRecorderTracking, MalformedMessagesMidCaptureAreDropped)
{
    REQUIRE_PRIVATE_NETWORK();
    left_hand_capture capture(30);
    ASSERT_TRUE(capture.started()) << capture.error;
    const temp_dir& dir = capture.dir;
    tracking_service& service = capture.service;
    const leap_frame_data_t& left = capture.left;
    auto& p = capture.p;
    ASSERT_TRUE(p->wait_for("(n,l,r,b) : 0,25,0,0")) << p->output();
    tracking_frame bad = frame_from_record(left, 1000000);
    bad.hands[0].finger_count = 5;
    std::vector<uint8_t> six_fingers = encode_tracking_frame(bad);
    six_fingers[12 + 12 + 44] = 6;
    std::vector<uint8_t> wrong_count = encode_tracking_frame(bad);
    wrong_count[12 + 8] = 2;
    std::vector<uint8_t> nan_palm = encode_tracking_frame(bad);
    const float nan = std::nanf("");
    std::memcpy(&nan_palm[12 + 12 + 8 + 24], &nan, 4);
    std::vector<uint8_t> truncated_in_the_stream = encode_tracking_frame(bad);
    truncated_in_the_stream.resize(30);
    // The last two break the stream: the client reconnects.
    for (const auto& m : {six_fingers, wrong_count, nan_palm, tracking_message_bytes(9, {1, 2}),
                          truncated_in_the_stream, tracking_message_bytes(2, std::vector<uint8_t>(100000, 0x7f))})
        service.send_raw(m);
    EXPECT_EQ(p->wait(), 0);
    const std::string out = p->output();
    EXPECT_NE(out.find("recorder status 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Hand tracking: dropped a message from the service: more than 5 fingers"), std::string::npos) << out;
    EXPECT_NE(out.find(", reconnecting\n"), std::string::npos) << out;
    const std::vector<leap_frame_data_t> records = records_of(dir.file("rec_leap.txt"));
    ASSERT_EQ(records.size(), 30u);
    for (const leap_frame_data_t& r : records) {
        EXPECT_EQ(std::memcmp(&r.left.palm, &left.left.palm, sizeof r.left.palm), 0) << "a good record";
        EXPECT_LT(r.frame_id, 1000000u) << "no bad frame was stored";
    }
}

// A service that goes away for two seconds mid-capture: frames whose newest
// tracking frame is more than a second old are not kept; the capture goes on
// when a service is back.
TEST(TandemRecorderTracking, FramesAreNotKeptWhileTrackingIsStale)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    auto service = std::make_unique<tracking_service>(tracking_service::settings{dir.file("tracking.sock")});
    std::string error;
    ASSERT_TRUE(service->start(error)) << error;
    leap_frame_data_t left{};
    std::vector<reflector> ignored;
    hand_scene_frame(1, 1, ignored, left);
    service->set_hands(left);

    auto p = spawn_in_namespace("'" + simulator + "' -g 239.0.0.1 -f 1 -H 1 -k 0 -R 10 >sim.out 2>&1 &\nS=$!\n"
                                "HAND_TRACKING_SOCKET=./tracking.sock '" + recorder + "' -c 0 -c 30 -o rec -l\n"
                                "echo \"recorder status $?\"\n" + stop_simulator,
                                dir);
    ASSERT_TRUE(p->wait_for("(n,l,r,b) : 0,27,0,0")) << p->output();
    service.reset();
    ASSERT_TRUE(p->wait_for("WARNING: no hand-tracking frame for")) << p->output();
    std::this_thread::sleep_for(1s);
    service = std::make_unique<tracking_service>(tracking_service::settings{dir.file("tracking.sock")});
    ASSERT_TRUE(service->start(error)) << error;
    service->set_hands(left);
    EXPECT_EQ(p->wait(), 0);
    const std::string out = p->output();
    EXPECT_NE(out.find("recorder status 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Hand tracking resumed"), std::string::npos) << out;

    // Without the rule every frame of the two seconds would carry the last
    // record before the gap: about 20 of them.
    const std::vector<leap_frame_data_t> records = records_of(dir.file("rec_leap.txt"));
    ASSERT_EQ(records.size(), 30u);
    std::map<uint32_t, int> same_id;
    for (const leap_frame_data_t& r : records) ++same_id[r.frame_id];
    int most = 0;
    for (const auto& [id, n] : same_id) most = std::max(most, n);
    EXPECT_LE(most, 13) << "frames with one stale record";
}

// The age that decides whether a frame is kept is that of its record when
// the frame completed, not when the driver takes it: frames that wait in the
// ring while the disk is slow (here a FIFO nobody reads) and completed while
// tracking was gone are not kept, even when tracking is back before they are
// written. Frames carry their send time, tracking frame ids theirs.
TEST(TandemRecorderTracking, RecordAgeIsTakenWhenTheFrameCompletes)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    tracking_service::settings settings{dir.file("tracking.sock")};
    settings.clock_ids = true;
    auto service = std::make_unique<tracking_service>(settings);
    std::string error;
    ASSERT_TRUE(service->start(error)) << error;
    leap_frame_data_t left{};
    std::vector<reflector> ignored;
    hand_scene_frame(1, 1, ignored, left);
    service->set_hands(left);
    ASSERT_EQ(mkfifo(dir.file("rec_data.raw").c_str(), 0600), 0);

    constexpr uint32_t words = 4000;
    auto p = spawn_in_namespace("'" + simulator + "' -g 239.0.0.1 -f 1 -w 4000 -H 1 -k 0 -R 20 -x number "
                                ">sim.out 2>&1 &\nS=$!\n"
                                "HAND_TRACKING_SOCKET=./tracking.sock '" + recorder +
                                "' -c 0 -c 100000 -o rec -l & R=$!\n"
                                "until [ -e stop ]; do sleep 0.05; done\nkill -INT $R\nwait $R\n"
                                "echo \"recorder status $?\"\n" + stop_simulator,
                                dir);
    std::atomic<bool> reading{true}, done{false};
    std::string data;
    std::thread reader([&] {
        std::FILE* f = std::fopen(dir.file("rec_data.raw").c_str(), "rb");
        if (!f) return;
        char chunk[4096];
        for (;;) {
            if (!reading.load()) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
            if (n == 0) break;
            data.append(chunk, n);
        }
        std::fclose(f);
        done.store(true);
    });
    EXPECT_TRUE(p->wait_for("(n,l,r,b) : 0,99990,0,0")) << p->output();
    reading.store(false);
    std::this_thread::sleep_for(500ms);  // the driver now waits on its write
    service.reset();
    std::this_thread::sleep_for(2s);     // 40 frames complete with a record over a second old
    service = std::make_unique<tracking_service>(settings);
    ASSERT_TRUE(service->start(error)) << error;
    service->set_hands(left);
    std::this_thread::sleep_for(500ms);  // tracking is fresh again before they are taken
    reading.store(true);
    std::this_thread::sleep_for(1s);
    test_support::write_text(dir.file("stop"), "");
    EXPECT_EQ(p->wait(), 0);
    reader.join();
    const std::string out = p->output();
    EXPECT_NE(out.find("recorder status 0"), std::string::npos) << out;
    ASSERT_TRUE(done.load());

    const std::size_t bytes = std::size_t(words) * 4;
    ASSERT_GE(data.size(), 16u);
    const std::size_t frames = (data.size() - 16) / bytes;
    const std::vector<leap_frame_data_t> records = records_of(dir.file("rec_leap.txt"));
    ASSERT_EQ(records.size(), frames);
    ASSERT_GT(frames, 20u);
    int too_old = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        uint32_t sent_ticks;
        std::memcpy(&sent_ticks, data.data() + 16 + f * bytes + 4, 4);
        // The stamps count 100 us; a second and a margin for the tracker's
        // way to the recorder.
        if (int32_t(sent_ticks - records[f].frame_id) > 12000) ++too_old;
    }
    EXPECT_EQ(too_old, 0) << "frames kept with a record older than a second, of " << frames;
    EXPECT_NE(out.find("Hand tracking resumed"), std::string::npos) << out;
}

TEST(TandemRecorderTracking, SimulatorServesTrackingInLiveModeOnly)
{
    temp_dir dir;
    const auto r = test_support::run_command("cd '" + dir.path().string() + "' && '" + simulator + "' -f 1 -T ./t.sock");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("-L and -T serve hand tracking in live mode (-g) only"), std::string::npos) << r.output;
    const auto busy = test_support::run_command("cd '" + dir.path().string() + "' && touch t.sock && '" + simulator +
                                                "' -g 239.0.0.1 -f 1 -T ./t.sock");
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.output.find("exists and is not a socket"), std::string::npos) << busy.output;
}

// A tracker frame id of 2^32 stores 0 as the record's frame_id; the tracker
// still delivers frames, so the capture goes on.
TEST(TandemRecorderTracking, FrameIdWithLowBitsZeroIsATrackerFrame)
{
    REQUIRE_PRIVATE_NETWORK();
    left_hand_capture capture(20);
    ASSERT_TRUE(capture.started()) << capture.error;
    const temp_dir& dir = capture.dir;
    tracking_service& service = capture.service;
    const leap_frame_data_t& left = capture.left;
    auto& p = capture.p;
    ASSERT_TRUE(p->wait_for("(n,l,r,b) : 0,15,0,0")) << p->output();
    service.set_paused(true);
    service.send_raw(encode_tracking_frame(frame_from_record(left, uint64_t(1) << 32)));
    std::this_thread::sleep_for(500ms);  // array frames go on meanwhile
    service.set_paused(false);
    EXPECT_EQ(p->wait(), 0);
    const std::string out = p->output();
    EXPECT_NE(out.find("recorder status 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("Leap device not responding"), std::string::npos) << out;
    EXPECT_EQ(out.find(" s, frames are not kept"), std::string::npos) << out;
    EXPECT_NE(out.find("Leap Frame Id: 0\n"), std::string::npos) << "the 2^32 frame was stored: " << out;
    EXPECT_EQ(records_of(dir.file("rec_leap.txt")).size(), 20u);
}

// The data file reaches the file size limit mid-frame (as a full disk would
// stop it): both files keep the same whole frames, the header announces
// them, and the run ends with status 1 and a message.
TEST(TandemRecorderTracking, WriteErrorLeavesBothFilesWithTheSameWholeFrames)
{
    REQUIRE_PRIVATE_NETWORK();
    temp_dir dir;
    // 2000 blocks of 512 bytes: the header and four frames fit, the fifth does not.
    auto p = spawn_in_namespace(start_simulator() + "(ulimit -f 2000; HAND_TRACKING_SOCKET=./tracking.sock exec '" + recorder +
                                    "' -c 10 -c 10 -c 10 -c 10 -o rec -l) >rec.out 2>rec.err\n"
                                    "echo \"recorder status $?\"\n" + stop_simulator,
                                dir);
    EXPECT_EQ(p->wait(), 0);
    const std::string out = p->output();
    EXPECT_NE(out.find("recorder status 1"), std::string::npos) << out << read_text(dir.file("rec.out"));
    const std::string err = read_text(dir.file("rec.err"));
    EXPECT_NE(err.find("ERROR: cannot write rec_data.raw: File too large"), std::string::npos) << err;
    const std::string data = read_text(dir.file("rec_data.raw"));
    ASSERT_GE(data.size(), 16u);
    EXPECT_EQ(data.size(), 16u + 4u * frame_bytes);
    uint32_t header[4];
    std::memcpy(header, data.data(), 16);
    EXPECT_EQ(header[2], 4u);
    EXPECT_EQ(records_of(dir.file("rec_leap.txt")).size(), 4u);
    EXPECT_EQ(lines_of(dir.file("rec_leap.txt")).size(), 4u);
}

// HAND_TRACKING_SOCKET naming a file or a folder: said as such, not as a
// refused connection; the run ends as without a service.
TEST(TandemRecorderTracking, ASocketPathThatIsNoSocketIsSaid)
{
    temp_dir dir;
    test_support::write_text(dir.file("plain"), "x");
    std::filesystem::create_directory(dir.file("folder"));
    for (const char* path : {"plain", "folder"}) {
        const auto r = test_support::run_command("cd '" + dir.path().string() + "' && HAND_TRACKING_SOCKET=" + path +
                                                 " '" + recorder + "' -c 1 -o rec -l 2>&1");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(std::string("Hand tracking: ") + path + " is not a socket, retrying\n"),
                  std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Connection refused"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Leap device not responding, exiting ...\n"), std::string::npos) << r.output;
    }
    EXPECT_EQ(read_text(dir.file("plain")), "x");
}

// A service run by another user (the simulator's, as nobody) on the path is
// refused with its path and owner, and no frame is recorded with its hands;
// HAND_TRACKING_SERVICE_USER naming that user lets the recorder take them.
TEST(TandemRecorderTracking, AServiceOfAnotherUserIsRefusedUnlessNamed)
{
    REQUIRE_PRIVATE_NETWORK();
    if (geteuid() != 0 || test_support::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups true").status != 0)
        GTEST_SKIP() << "needs root and setpriv to run a service as another user";
    temp_dir dir;
    const auto run = private_network::run(
        "chmod 755 .\nmkdir -m 777 shared\n"
        "setpriv --reuid=65534 --regid=65534 --clear-groups '" + simulator +
            "' -g 239.0.0.1 -f 40 -k 0 -T shared/t.sock >sim.out 2>&1 &\nS=$!\n"
            "wait_for sim.out 'sending' || echo 'simulator did not start'\n"
            "HAND_TRACKING_SOCKET=shared/t.sock '" + recorder + "' -c 3 -o foreign -l >foreign.out 2>foreign.err\n"
            "echo \"foreign status $?\"\n"
            "HAND_TRACKING_SOCKET=shared/t.sock HAND_TRACKING_SERVICE_USER=nobody '" + recorder +
            "' -c 3 -o trusted -l >trusted.out 2>trusted.err\necho \"trusted status $?\"\nkill $S\nwait $S\n",
        dir.path().string());
    EXPECT_EQ(run.output.find("simulator did not start"), std::string::npos) << run.output << read_text(dir.file("sim.out"));
    EXPECT_NE(run.output.find("foreign status 1"), std::string::npos) << run.output;
    const std::string err = read_text(dir.file("foreign.err"));
    EXPECT_EQ(test_support::count_of(err, "Hand tracking: refusing the service at shared/t.sock: it runs as user nobody (uid "
                                 "65534), not as you or root (HAND_TRACKING_SERVICE_USER names a user to trust), "
                                 "retrying\n"),
              1) << err;
    EXPECT_EQ(read_text(dir.file("foreign.out")).find("Service Connected"), std::string::npos);
    EXPECT_EQ(frames_of(dir.file("foreign_data.raw")).size(), 0u);
    EXPECT_NE(run.output.find("trusted status 0"), std::string::npos) << run.output << read_text(dir.file("trusted.err"));
    EXPECT_EQ(frames_of(dir.file("trusted_data.raw")).size(), 3u);
    EXPECT_EQ(records_of(dir.file("trusted_leap.txt")).size(), 3u);
}
