// A recording's run in process. When it draws the 3D scene: with a hand file
// after every 100th batch (with the frame's hand record), without one after
// every batch, and the run ends when the array-frame viewer reports it was
// stopped (a scene that records its calls). And the labels of frames whose
// hand file gave no complete record.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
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
        std::string hands;
        for (int f = 0; with_hand_file && f < frames; ++f) {
            leap_frame_data_t record{};
            record.frame_id = uint32_t(f + 1);
            hands += record_line(record);
        }
        run_with(frames, with_hand_file ? &hands : nullptr, &scene, 1);
    }

    // The hand file's text (nullptr: none), in the working folder (the dataset goes there).
    void run_with(int frames, const std::string* hand_text, frame_scene* scene, int workers)
    {
        point_grid grid;
        ASSERT_EQ(grid_test::run_init(grid, grid_test::small_config(-10, -10, 40)).status, 0);
        const auto shared = std::make_shared<const point_grid>(std::move(grid));
        for (int i = 0; i < workers; ++i) {
            conditioners.push_back(std::make_unique<data_processing>(false));
            workspaces.emplace_back(shared);
            volumes.emplace_back(shared);
        }
        test_support::write_text(work_dir.file("array_data.raw"), test_support::header_bytes(4, frame_words, frames, 0) +
                                                                       test_support::random_frames(frames, frame_words));
        frame_loop_inputs in;
        in.raw_file = std::fopen(work_dir.file("array_data.raw").c_str(), "rb");
        in.raw_file_name = "array_data.raw";
        if (hand_text) {
            test_support::write_text(work_dir.file("array_leap.txt"), *hand_text);
            in.hand_file = std::fopen(work_dir.file("array_leap.txt").c_str(), "rt");
        }
        in.workers = {&conditioners, &workspaces, &volumes};
        in.hand_record = &hand_record;
        in.scene = scene;
        testing::internal::CaptureStdout();
        status = run_frame_loop(in);
        output = testing::internal::GetCapturedStdout();
    }

    static std::string record_line(const leap_frame_data_t& record)
    {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* line = open_memstream(&text, &size);
        write_leap_record(line, record);
        std::fclose(line);
        std::string result(text, size);
        std::free(text);
        return result;
    }

    // The class column of each line of a label file in the dataset.
    std::vector<int> classes(const char* label_file) const
    {
        std::vector<int> result;
        std::ifstream labels(work_dir.file(std::string("dataset/") + label_file));
        for (std::string line; std::getline(labels, line);)
            result.push_back(std::stoi(line.substr(line.find(", ") + 2)));
        return result;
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

// A hand file that ends before the recording, or whose last line is cut:
// the frames without a complete record keep the last record as the previous
// frame's export left it, so the ids the grid check cleared stay cleared
// unless the cut line gave new ones, whatever the number of workers.
TEST(FrameRecords, IdsTheCheckClearedStayClearedUntilTheFileGivesNewOnes)
{
    // Array (0, -120, 0) lies inside the small grid, x = 500 mm far outside;
    // the tracker sees array (x, y, z) as (x, -y, -z).
    auto hand = [](uint32_t id, bool inside) {
        leap_hand_data_t h{};
        h.id = id;
        const float x = inside ? 0.0f : 500.0f;
        for (float* p : {h.wrist, h.palm}) p[0] = x, p[1] = 120.0f, p[2] = 0.0f;
        return h;
    };
    struct record_case {
        const char* what;
        bool left_inside;
        const char* cut_line;  // the hand file's second line, cut short
        std::vector<int> unchecked, checked;
    };
    const record_case cases[] = {
        // Cut before the left id: the left hand cleared by the check stays cleared.
        {"cut before the ids, left outside", false, "2 ;2 ;", {3, 2, 2}, {2, 2, 2}},
        // Cut after the left id: a new left id, the right hand cleared by the check stays cleared.
        {"cut after the left id, right outside", true, "2 ;2 ;9 ;", {3, 1, 1}, {1, 1, 1}},
    };
    for (const record_case& c : cases) {
        for (int workers : {1, 2}) {
            leap_frame_data_t first{};
            first.frame_id = 1;
            first.hand_count = 2;
            first.left = hand(5, c.left_inside);
            first.right = hand(7, !c.left_inside);
            const std::string hands = loop_run::record_line(first) + c.cut_line;
            loop_run run;
            run.run_with(3, &hands, nullptr, workers);
            const std::string what = std::string(c.what) + ", " + std::to_string(workers) + " workers";
            ASSERT_EQ(run.status, 0) << what << "\n" << run.output;
            EXPECT_EQ(test_support::count_of(run.output, "WARNING: no hand-tracking record for frame 1, "), 1) << what;
            EXPECT_EQ(run.classes("train_output_no_check.txt"), c.unchecked) << what;
            EXPECT_EQ(run.classes("train_output.txt"), c.checked) << what;
        }
    }
}
