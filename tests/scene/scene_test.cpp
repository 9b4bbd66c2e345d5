// Scenes composed into a 3D viewer without running its event loop, checked
// by widget id and count. The viewer needs a display: a private virtual one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <opencv2/core/utility.hpp>
#include <opencv2/viz.hpp>

#include "export/leap_frame_data.h"
#include "point_grid_support.h"
#include "scene/scene.h"
#include "scene/scene_guides.h"
#include "virtual_display.h"

namespace {

// getWidget throws cv::Exception for an id the window doesn't hold, so the exception is the "no"
// answer here and must not leave this function. Any cv::Exception counts as a missing widget.
bool has_widget(cv::viz::Viz3d& window, const std::string& id)
{
    try {
        window.getWidget(id);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

// Widgets numbered 0, 1, ... under `pattern`, counted up to the first missing.
int numbered_widgets(cv::viz::Viz3d& window, const char* pattern)
{
    // The count stops at the first gap: with ids 0, 1 and 3 it gives 2. Expecting 9 therefore
    // checks both that 0 to 8 are there and that 9 is not.
    int n = 0;
    while (has_widget(window, cv::format(pattern, n))) ++n;
    return n;
}

// Lays the hand out along the tracker's y axis at a fixed x: elbow at y = 400, wrist at 300, palm
// at 250. The tips spread in x around the palm; for x = -40 they lie at -60, -50, -40, -30 and
// -20. Tip 2 falls on the palm, so its finger line has zero length and must still appear in the
// scene.
void fill_hand(leap_hand_data_t& hand, uint32_t id, float x)
{
    hand.id = id;
    const float p[3] = {x, 250, 0};  // tracker frame: 250 mm in front of the array
    for (int a = 0; a < 3; ++a) {
        hand.elbow[a] = p[a] + (a == 1 ? 150.0f : 0.0f);
        hand.wrist[a] = p[a] + (a == 1 ? 50.0f : 0.0f);
        hand.palm[a] = p[a];
        for (int t = 0; t < 5; ++t) hand.tips[t][a] = p[a] + (a == 0 ? 10.0f * float(t - 2) : 0.0f);
    }
}

// One virtual display serves the whole suite, while each test gets its own window, volume, arrays
// and hands, so changes to cells or microphones don't reach the next test. Without a display every
// test is skipped instead of failing.
class Scene : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        display = std::make_unique<test_support::virtual_display>();
        // Must happen before any window opens, because the display is looked up from the
        // environment at that moment. The last argument 1 replaces a DISPLAY that is already set,
        // so the windows don't appear on the user's own screen.
        if (display->running()) setenv("DISPLAY", display->name().c_str(), 1);
    }
    // Runs after the last test's TearDown, so no window of the fixture is still open when the
    // display goes away.
    static void TearDownTestSuite() { display.reset(); }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the window stays null and the test body doesn't run.
        // TearDown still runs, where resetting a null pointer does nothing.
        if (!display->running()) GTEST_SKIP() << display->reason();
        window = std::make_unique<cv::viz::Viz3d>("scene test");
    }
    void TearDown() override { window.reset(); }

    // One cell at the full log scale of norm_max 250: nine voxels.
    void one_bright_cell() { volume.env_logc(ray_index(2, 2, volume.x_steps))[4] = 20.0f * std::log(251.0f); }

    static std::unique_ptr<test_support::virtual_display> display;
    grid_test::scoped_work_dir work_dir;
    // Members are constructed in the order they are declared, so the work directory is in place
    // before this volume is built and outlasts it.
    frame_volume volume{grid_test::built_volume(grid_test::small_config(-10, -10, 40))};  // 5 x 5 rays, 10 depths
    mic_array mics;
    speaker_array speakers;
    leap_frame_data hands;
    std::unique_ptr<cv::viz::Viz3d> window;
};
std::unique_ptr<test_support::virtual_display> Scene::display;

const char* const axes_and_markers[] = {"Coordinate Widget", "x_plus", "y_plus", "z_plus"};
// The drawing order is forearm, hand, then the five fingers. In the grid-index scene the left
// hand's ids gain a "c" but the right hand's don't, so right_ids serves both frames.
const char* const left_ids[] = {"lb1", "lb2", "lpf1", "lpf2", "lpf3", "lpf4", "lpf5"};
const char* const left_index_ids[] = {"lb1c", "lb2c", "lpf1c", "lpf2c", "lpf3c", "lpf4c", "lpf5c"};
const char* const right_ids[] = {"rb1", "rb2", "rpf1", "rpf2", "rpf3", "rpf4", "rpf5"};

}  // namespace

TEST_F(Scene, ArrayFrameSceneShowsHeadOutlineVoxelsAndThePresentHand)
{
    one_bright_cell();
    fill_hand(hands.left, 7, -40);  // the right slot stays empty
    // The last argument is norm_max, which sets the full scale to 20 ln 251 = 110.52. The bright
    // cell is then grey 255, and smoothing spreads it as 28 over its 3 x 3 block, hence nine cubes
    // below.
    compose_all(*window, mics, speakers, volume, hands, 250.0f);

    for (const char* id : axes_and_markers) EXPECT_TRUE(has_widget(*window, id)) << id;
    EXPECT_EQ(numbered_widgets(*window, "Mic %d"), 32);
    EXPECT_EQ(numbered_widgets(*window, "Text %d"), 32);  // the built-in head numbers its microphones 1 ... 32
    EXPECT_TRUE(has_widget(*window, "Speaker 0"));
    EXPECT_TRUE(has_widget(*window, "Speaker c0"));
    for (int e = 1; e <= 12; ++e) EXPECT_TRUE(has_widget(*window, std::string("l") + std::to_string(e))) << e;
    EXPECT_FALSE(has_widget(*window, "l13"));
    EXPECT_EQ(numbered_widgets(*window, "Cube_%d"), 9);
    // The two frames use different voxel prefixes, "Cube_" here and "Cubes_" for grid indices, so
    // a mix-up of the frames shows in the ids.
    EXPECT_FALSE(has_widget(*window, "Cubes_0"));
    for (const char* id : left_ids) EXPECT_TRUE(has_widget(*window, id)) << id;
    for (const char* id : right_ids) EXPECT_FALSE(has_widget(*window, id)) << id;
}

TEST_F(Scene, GridIndexSceneHasNoHeadAndOnlyTheLeftHandsIdsEndInC)
{
    one_bright_cell();
    fill_hand(hands.left, 7, -40);
    fill_hand(hands.right, 8, 40);
    // The microphones and speakers are passed in here too, but the checks below expect none of
    // their widgets.
    compose_all_cubic(*window, mics, speakers, volume, hands, 250.0f);

    for (const char* id : axes_and_markers) EXPECT_TRUE(has_widget(*window, id)) << id;
    EXPECT_FALSE(has_widget(*window, "Mic 0"));
    EXPECT_FALSE(has_widget(*window, "Text 0"));
    EXPECT_FALSE(has_widget(*window, "Speaker 0"));
    for (int e = 1; e <= 12; ++e) EXPECT_TRUE(has_widget(*window, std::string("l") + std::to_string(e))) << e;
    EXPECT_EQ(numbered_widgets(*window, "Cubes_%d"), 9);
    EXPECT_FALSE(has_widget(*window, "Cube_0"));
    for (const char* id : left_index_ids) EXPECT_TRUE(has_widget(*window, id)) << id;
    for (const char* id : left_ids) EXPECT_FALSE(has_widget(*window, id)) << id;
    for (const char* id : right_ids) EXPECT_TRUE(has_widget(*window, id)) << id;
}

TEST_F(Scene, ACellAt180GivesNoVoxelAndEmptySlotsNoLines)
{
    // This cell has grey 180, which smooths to 180 / 9 = 20. That only equals the threshold of 20,
    // and a voxel must be above it. Both hand slots are left as constructed, so no hand lines are
    // expected either.
    volume.env_logc(ray_index(2, 2, volume.x_steps))[4] = 180.0f / 256.0f * 20.0f * std::log(251.0f);
    compose_all(*window, mics, speakers, volume, hands, 250.0f);
    EXPECT_FALSE(has_widget(*window, "Cube_0"));
    EXPECT_FALSE(has_widget(*window, "lb1"));
    EXPECT_FALSE(has_widget(*window, "rb1"));
    compose_all_cubic(*window, mics, speakers, volume, hands, 250.0f);
    EXPECT_FALSE(has_widget(*window, "Cubes_0"));
    EXPECT_FALSE(has_widget(*window, "lb1c"));
}

TEST_F(Scene, ASecondSceneLeavesOnlyItsOwnWidgets)
{
    // A value of 100 on the 110.52 scale is about grey 231, and smoothing a uniform plane leaves
    // it unchanged, so all 5 x 5 x 10 = 250 cells give a voxel.
    for (int c = 0; c < volume.ray_count(); ++c)
        for (int iy = 0; iy < volume.y_steps; ++iy) volume.env_logc(c)[iy] = 100.0f;  // every cell lit
    fill_hand(hands.left, 7, -40);
    fill_hand(hands.right, 8, 40);
    compose_all(*window, mics, speakers, volume, hands, 250.0f);
    // These are assertions because the later checks for removed widgets prove nothing unless the
    // first scene really drew them.
    ASSERT_EQ(numbered_widgets(*window, "Cube_%d"), volume.ray_count() * volume.y_steps);
    ASSERT_TRUE(has_widget(*window, "rb1"));

    for (int c = 0; c < volume.ray_count(); ++c)
        for (int iy = 0; iy < volume.y_steps; ++iy) volume.env_logc(c)[iy] = 0.0f;
    one_bright_cell();
    compose_all(*window, mics, speakers, volume, 250.0f);  // without hands
    // Cubes 0 to 8 are drawn again, so any left over from the first scene would continue the
    // numbering and push the count past 9.
    EXPECT_EQ(numbered_widgets(*window, "Cube_%d"), 9);
    for (const char* id : left_ids) EXPECT_FALSE(has_widget(*window, id)) << id;
    for (const char* id : right_ids) EXPECT_FALSE(has_widget(*window, id)) << id;
    EXPECT_EQ(numbered_widgets(*window, "Mic %d"), 32);

    compose_all_cubic(*window, mics, speakers, volume, 250.0f);  // the other frame in the same window
    EXPECT_FALSE(has_widget(*window, "Cube_0"));
    EXPECT_FALSE(has_widget(*window, "Mic 0"));
    EXPECT_EQ(numbered_widgets(*window, "Cubes_%d"), 9);
}

TEST_F(Scene, StartUpViewShowsTheHeadAndTheOutlineOnly)
{
    // Takes only the grid, not the volume, so there are no cell values to make voxels from.
    compose_start_up_view(*window, mics, speakers, volume.grid());
    EXPECT_EQ(numbered_widgets(*window, "Mic %d"), 32);
    EXPECT_TRUE(has_widget(*window, "Speaker c0"));
    EXPECT_TRUE(has_widget(*window, "l12"));
    EXPECT_FALSE(has_widget(*window, "Coordinate Widget"));
    EXPECT_FALSE(has_widget(*window, "Cube_0"));
}

// Two microphones with one number in the geometry file share a label id;
// the tiles keep their list positions.
TEST_F(Scene, MicrophonesWithOneNumberShareTheirLabel)
{
    mics.num_mics = 3;
    mics.mics[0].id = 5;
    mics.mics[1].id = 5;
    mics.mics[2].id = 9;
    mics.draw(*window);
    // Three tiles but only two labels: the tiles count list positions 0 to 2, while the labels
    // take the numbers 5 and 9.
    EXPECT_EQ(numbered_widgets(*window, "Mic %d"), 3);
    EXPECT_TRUE(has_widget(*window, "Text 5"));
    EXPECT_TRUE(has_widget(*window, "Text 9"));
    EXPECT_FALSE(has_widget(*window, "Text 0"));
}

// The viewers' guides beside a scene: each present hand's palm ball in its
// own colour, the strongest point's box, axis labels and the legend; the
// scene's own widgets stay as they were.
TEST_F(Scene, GuidesNameTheHandsMarkThePeakAndLeaveTheSceneAlone)
{
    one_bright_cell();
    // The test writes the cell directly, so the strongest point has to be set by hand. It must
    // match the cell that one_bright_cell lights: ray (2, 2), depth 4.
    volume.max_x = 2;
    volume.max_y = 4;
    volume.max_z = 2;
    fill_hand(hands.right, 8, 40);
    compose_all(*window, mics, speakers, volume, hands, 250.0f);
    // Counted before the guides are added, so the comparison below shows that they neither add nor
    // remove cubes.
    const int cubes = numbered_widgets(*window, "Cube_%d");
    add_scene_guides(*window, scene_frame::array, volume, &hands, 250.0f);
    EXPECT_EQ(numbered_widgets(*window, "Cube_%d"), cubes);
    for (const char* id : right_ids) EXPECT_TRUE(has_widget(*window, id)) << id;
    for (const char* id : {"guide x", "guide y", "guide z", "guide peak", "guide peak value", "guide legend",
                           "guide right palm", "guide right name"})
        EXPECT_TRUE(has_widget(*window, id)) << id;
    EXPECT_FALSE(has_widget(*window, "guide left palm")) << "no left hand in the record";
    // The legend gives the voxels' scale and the value at the strongest point.
    const std::string legend = scene_legend(scene_frame::array, volume, 250.0f);
    // The scale and the peak are both 110.5 here, since the bright cell sits at full scale. The
    // surrounding words in each search string keep one from passing for the other.
    EXPECT_NE(legend.find("110.5 (norm_max 250)"), std::string::npos) << legend;
    EXPECT_NE(legend.find(cv::format("strongest point, %.1f", double(20.0f * std::log(251.0f)))), std::string::npos)
        << legend;

    compose_all_cubic(*window, mics, speakers, volume, hands, 250.0f);
    // A null hand pointer means no hand guides, although hands.right is still filled. The missing
    // palm ball also shows that composing the new scene removed the earlier guides.
    add_scene_guides(*window, scene_frame::grid_index, volume, nullptr, 250.0f);
    EXPECT_TRUE(has_widget(*window, "guide peak"));
    EXPECT_FALSE(has_widget(*window, "guide right palm"));
    EXPECT_NE(scene_legend(scene_frame::grid_index, volume, 250.0f).find("Grid indices"), std::string::npos);
}
