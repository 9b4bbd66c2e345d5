// When the frame loop draws the 3D scene: with a hand file after every 100th
// batch (with the frame's hand record), without one after every batch, and
// the loop ends when the array-frame viewer reports it was stopped. Run in
// process with a scene that records its calls.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "signal/data_processing.h"
#include "run/frame_loop.h"
#include "point_grid_support.h"
#include "test_support.h"

namespace {

struct scene_call {
    bool with_hands;
    uint32_t frame_id;  // of the hand record at the call; 0 without hands
};

class recording_scene : public frame_scene {
public:
    std::vector<scene_call> calls;
    int stop_after = -1;  // report stopped once this many scenes were shown

    void show(const frame_volume&, leap_frame_data* hands, float) override
    {
        calls.push_back({hands != nullptr, hands ? hands->frame_id : 0u});
    }
    bool stopped() override { return stop_after >= 0 && int(calls.size()) >= stop_after; }
};

constexpr unsigned int frame_words = 10000;

struct loop_run {
    grid_test::scoped_work_dir work_dir;
    std::vector<std::unique_ptr<data_processing>> conditioners;
    std::vector<beamform_workspace> workspaces;
    std::vector<frame_volume> volumes;
    leap_frame_data hand_record;
    std::string output;
    int status = -1;

    // One worker, as with the 3D view; hand records numbered frame_id = frame + 1.
    void run(int frames, bool with_hand_file, frame_scene& scene)
    {
        conditioners.push_back(std::make_unique<data_processing>(false));
        point_grid grid;
        ASSERT_EQ(grid_test::run_init(grid, grid_test::small_config(-10, -10, 40)).status, 0);
        const auto shared = std::make_shared<const point_grid>(std::move(grid));
        workspaces.emplace_back(shared);
        volumes.emplace_back(shared);
        test_support::write_text(work_dir.file("array_data.raw"), test_support::header_bytes(4, frame_words, frames, 0) +
                                                                       test_support::random_frames(frames, frame_words));
        frame_loop_inputs in;
        in.raw_file = std::fopen(work_dir.file("array_data.raw").c_str(), "rb");
        in.raw_file_name = "array_data.raw";
        if (with_hand_file) {
            std::FILE* hands = std::fopen(work_dir.file("array_leap.txt").c_str(), "w");
            for (int f = 0; f < frames; ++f) {
                leap_frame_data_t record{};
                record.frame_id = uint32_t(f + 1);
                write_leap_record(hands, record);
            }
            std::fclose(hands);
            in.hand_file = std::fopen(work_dir.file("array_leap.txt").c_str(), "rt");
        }
        in.conditioners = &conditioners;
        in.workspaces = &workspaces;
        in.volumes = &volumes;
        in.hand_record = &hand_record;
        in.scene = &scene;
        testing::internal::CaptureStdout();
        status = run_frame_loop(in);
        output = testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST(FrameLoopScene, WithoutAHandFileEveryBatchIsDrawnWithoutHands)
{
    recording_scene scene;
    loop_run run;
    run.run(3, false, scene);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(scene.calls.size(), 3u);
    for (const auto& call : scene.calls) EXPECT_FALSE(call.with_hands);
}

TEST(FrameLoopScene, WithAHandFileEvery100thBatchIsDrawnWithItsRecord)
{
    recording_scene scene;
    loop_run run;
    run.run(201, true, scene);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(scene.calls.size(), 2u);
    EXPECT_TRUE(scene.calls[0].with_hands);
    EXPECT_EQ(scene.calls[0].frame_id, 100u);  // frame 99, the 100th
    EXPECT_EQ(scene.calls[1].frame_id, 200u);
    EXPECT_NE(run.output.find("Exiting, 201 / 201 data sets processed, 100 %\r\n"), std::string::npos);
}

TEST(FrameLoopScene, AViewerThatReportsItWasStoppedEndsTheLoop)
{
    recording_scene scene;
    scene.stop_after = 1;
    loop_run run;
    run.run(3, false, scene);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(scene.calls.size(), 1u);
    EXPECT_NE(run.output.find("Exiting, 1 / 3 data sets processed,  33 %\r\n"), std::string::npos) << run.output;
}
