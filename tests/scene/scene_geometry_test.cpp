// The 3D scene's geometry without a viewer: the voxel pass's grey levels,
// smoothing, threshold, colours and boxes; the outline's corners in both
// frames; the hand lines' mapping from the tracker frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "point_grid_support.h"
#include "scene/scene_geometry.h"
#include "scene/voxel_pass.h"

namespace {

constexpr float log_max = 110.52f;  // 20 ln 251, the scale at norm_max 250

// A volume of nx x nz rays of nd depths, all 0.
struct test_volume {
    int nx, nz, nd;
    std::vector<std::vector<float>> rays;
    std::vector<const float*> planes;
    test_volume(int x, int z, int d) : nx(x), nz(z), nd(d), rays(std::size_t(x * z), std::vector<float>(std::size_t(d)))
    {
        for (auto& ray : rays) planes.push_back(ray.data());
    }
    float& at(int ix, int iz, int iy) { return rays[std::size_t(ix + iz * nx)][std::size_t(iy)]; }
    voxel_volume volume() const { return {nx, nz, nd, planes.data()}; }
};

// Plane iy in unit cells: cell (ix, iz) of plane iy at (ix, iy, iz).
voxel_plane unit_plane(const test_volume& v, int iy)
{
    const float y = float(iy);
    return {{0, y, 0}, {float(v.nx - 1), y, 0}, {0, y, float(v.nz - 1)}};
}

std::vector<voxel> run_pass(const test_volume& v, float maximum, uint8_t threshold)
{
    std::vector<voxel> voxels;
    voxel_pass(v.volume(), maximum, threshold, [&](int iy) { return unit_plane(v, iy); },
               [&](const voxel& x) { voxels.push_back(x); });
    return voxels;
}

// JET colour of a grey level, from OpenCV directly.
cv::Vec3b jet(uint8_t level)
{
    cv::Mat grey(1, 1, CV_8UC1, cv::Scalar(level)), colour;
    cv::applyColorMap(grey, colour, cv::COLORMAP_JET);
    return colour.at<cv::Vec3b>(0, 0);
}

}  // namespace

TEST(VoxelPass, OneBrightCellSpreadsIntoNineVoxelsAtGrey28)
{
    test_volume v(7, 6, 3);
    v.at(3, 3, 1) = log_max;  // grey 255 alone: 255 / 9 = 28 over its 3 x 3 block
    const auto voxels = run_pass(v, log_max, 20);
    ASSERT_EQ(voxels.size(), 9u);
    const cv::Vec3b colour = jet(28);
    int expected_number = 0;
    for (int ix = 2; ix <= 4; ++ix) {
        for (int iz = 2; iz <= 4; ++iz) {
            const voxel& x = voxels[std::size_t(expected_number)];
            EXPECT_EQ(x.number, expected_number);
            EXPECT_EQ(x.ix, ix);  // ix outer, iz inner
            EXPECT_EQ(x.iz, iz);
            EXPECT_EQ(x.iy, 1);
            EXPECT_EQ(x.grey, 28);
            EXPECT_EQ(cv::Vec3b(x.blue, x.green, x.red), colour);
            // Centred on its cell, half extents 0.25 across and 0.0625 deep.
            EXPECT_FLOAT_EQ(x.low.x, float(ix) - 0.25f);
            EXPECT_FLOAT_EQ(x.high.x, float(ix) + 0.25f);
            EXPECT_FLOAT_EQ(x.low.y, 1.0f - 0.0625f);
            EXPECT_FLOAT_EQ(x.high.y, 1.0f + 0.0625f);
            EXPECT_FLOAT_EQ(x.low.z, float(iz) - 0.25f);
            EXPECT_FLOAT_EQ(x.high.z, float(iz) + 0.25f);
            ++expected_number;
        }
    }
}

TEST(VoxelPass, GreyLevelsThresholdAndScale)
{
    struct level_case {
        const char* what;
        float value;  // of the one interior cell, in units of the maximum
        uint8_t threshold;
        std::size_t voxels;
    } cases[] = {
        {"grey 180 smooths to 20, not above 20", 180.0f / 256.0f, 20, 0},
        {"grey 255 smooths to 28, above 27", 1.0f, 27, 9},
        {"grey 255 smooths to 28, equal to the threshold 28", 1.0f, 28, 0},
        {"above the maximum is limited to 255", 4.0f, 27, 9},
        {"minus the maximum gives 255 as well", -1.0f, 27, 9},
        {"zero gives nothing even at threshold 0", 0.0f, 0, 0},
        {"not a number gives nothing", std::nanf(""), 0, 0},
    };
    for (const auto& c : cases) {
        test_volume v(5, 5, 1);
        v.at(2, 2, 0) = c.value * log_max;
        EXPECT_EQ(run_pass(v, log_max, c.threshold).size(), c.voxels) << c.what;
    }
    test_volume v(5, 5, 1);
    v.at(2, 2, 0) = log_max;
    EXPECT_TRUE(run_pass(v, 0.0f, 0).empty()) << "no scale, no voxels";
}

// At the border the blur reflects the image (reflect 101): a bright cell next
// to the edge counts twice for its neighbours on the edge.
TEST(VoxelPass, SmoothingReflectsAtTheBorder)
{
    test_volume v(5, 5, 1);
    v.at(2, 3, 0) = log_max;
    const auto voxels = run_pass(v, log_max, 20);
    ASSERT_EQ(voxels.size(), 9u);
    for (const voxel& x : voxels) EXPECT_EQ(x.grey, x.iz == 4 ? 57 : 28) << x.ix << ", " << x.iz;
}

TEST(VoxelPass, NumbersRunOverAllPlanesAndNoPlanesGiveNoVoxels)
{
    test_volume v(4, 4, 3);
    v.at(1, 1, 0) = log_max;
    v.at(2, 2, 2) = log_max;
    const auto voxels = run_pass(v, log_max, 20);
    ASSERT_EQ(voxels.size(), 18u);
    for (std::size_t i = 0; i < voxels.size(); ++i) EXPECT_EQ(voxels[i].number, int(i));
    EXPECT_EQ(voxels[8].iy, 0);
    EXPECT_EQ(voxels[9].iy, 2);

    test_volume empty(4, 4, 0);
    EXPECT_TRUE(run_pass(empty, log_max, 20).empty());
}

class SceneGeometry : public testing::Test {
protected:
    grid_test::scoped_work_dir work_dir;
    // 5 x 5 rays through x, z = -10 ... 10 mm on y = -100 mm, 10 depths of 4 mm.
    frame_volume volume{grid_test::built_volume(grid_test::small_config(-10, -10, 40))};
    const point_grid& grid = volume.grid();
};

TEST_F(SceneGeometry, OutlineCornersInTheArrayFrameAndByIndex)
{
    ASSERT_EQ(grid.x_steps, 5);
    ASSERT_EQ(grid.y_steps, 10);
    // Far face: 10 steps of 4 mm beyond y = -100, the rays widening with depth by 140 / 100.
    const vec3f expected[8] = {{-10, -100, -10}, {10, -100, -10}, {10, -100, 10}, {-10, -100, 10},
                               {-14, -140, -14}, {14, -140, -14}, {14, -140, 14}, {-14, -140, 14}};
    const vec3f by_index[8] = {{0, 0, 0}, {4, 0, 0}, {4, 0, 4}, {0, 0, 4}, {0, 10, 0}, {4, 10, 0}, {4, 10, 4}, {0, 10, 4}};
    const frustum_corners corners = frustum_corners_of(grid, grid.y_steps);
    const frustum_corners indices = frustum_corners_by_index(grid, grid.y_steps);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(corners[i].x, expected[i].x, 1e-3) << i;
        EXPECT_NEAR(corners[i].y, expected[i].y, 1e-3) << i;
        EXPECT_NEAR(corners[i].z, expected[i].z, 1e-3) << i;
        EXPECT_NEAR(indices[i].x, by_index[i].x, 1e-3) << i;
        EXPECT_NEAR(indices[i].y, by_index[i].y, 1e-3) << i;
        EXPECT_NEAR(indices[i].z, by_index[i].z, 1e-3) << i;
    }
    // Twelve edges: the near face, the far face, then near to far along each corner ray.
    const int ends[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (int e = 0; e < 12; ++e) {
        EXPECT_EQ(frustum_edges[e].id, std::string("l") + std::to_string(e + 1));
        EXPECT_EQ(frustum_edges[e].from, ends[e][0]);
        EXPECT_EQ(frustum_edges[e].to, ends[e][1]);
    }
}

TEST_F(SceneGeometry, WithNoDepthTheFarFaceIsTheNearFace)
{
    const frustum_corners corners = frustum_corners_of(grid, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(corners[i + 4].x, corners[i].x);
        EXPECT_FLOAT_EQ(corners[i + 4].y, corners[i].y);
        EXPECT_FLOAT_EQ(corners[i + 4].z, corners[i].z);
    }
}

// The box of cell (ix, iz, iy) is centred on the cell's grid point in the
// array frame and on (ix, iy, iz) in grid indices.
TEST_F(SceneGeometry, VoxelsSitOnTheirCellsInBothFrames)
{
    const int ix = 3, iz = 1, iy = 6;
    const int c = ray_index(ix, iz, grid.x_steps);
    volume.env_logc(c)[iy] = log_max;
    const std::vector<const float*> planes = log_compressed_rays(volume);
    const voxel_volume cells{volume.x_steps, volume.z_steps, volume.y_steps, planes.data()};
    for (bool by_index : {false, true}) {
        std::vector<voxel> voxels;
        voxel_pass(cells, log_max, 20,
                   [&](int k) { return by_index ? voxel_plane_by_index(volume, k) : voxel_plane_of(volume, k); },
                   [&](const voxel& v) { voxels.push_back(v); });
        ASSERT_EQ(voxels.size(), 9u);
        const voxel& centre = voxels[4];
        ASSERT_EQ(centre.ix, ix);
        ASSERT_EQ(centre.iz, iz);
        const vec3f mid = (centre.low + centre.high) * 0.5f;
        const vec3f expected = by_index ? vec3f{float(ix), float(iy), float(iz)} : grid.point(c, iy);
        EXPECT_NEAR(mid.x, expected.x, 1e-4) << by_index;
        EXPECT_NEAR(mid.y, expected.y, 1e-4) << by_index;
        EXPECT_NEAR(mid.z, expected.z, 1e-4) << by_index;
        // Half a column step wide: 5 mm columns at y = -100 widen to 5 * 124 / 100 at depth 6.
        const float column_step = by_index ? 1.0f : 5.0f * (100.0f + 4.0f * iy) / 100.0f;
        EXPECT_NEAR(centre.high.x - centre.low.x, 0.5f * column_step, 1e-4);
        EXPECT_NEAR(centre.high.y - centre.low.y, 0.125f * column_step, 1e-4);
    }
}

TEST(HandLines, TrackerPositionsAreDrawnAtXMinusYMinusZ)
{
    leap_hand_data_t hand{};
    const float elbow[3] = {10, 20, 30}, wrist[3] = {1, 2, 3}, palm[3] = {4, -5, 6};
    std::copy(elbow, elbow + 3, hand.elbow);
    std::copy(wrist, wrist + 3, hand.wrist);
    std::copy(palm, palm + 3, hand.palm);
    for (int t = 0; t < 5; ++t)
        for (int a = 0; a < 3; ++a) hand.tips[t][a] = float(100 * (t + 1) + a);
    hand.tips[4][0] = palm[0], hand.tips[4][1] = palm[1], hand.tips[4][2] = palm[2];  // a tip on the palm

    const hand_skeleton lines = hand_lines(hand);
    auto expect_at = [](vec3f p, float x, float y, float z, const char* what) {
        EXPECT_FLOAT_EQ(p.x, x) << what;
        EXPECT_FLOAT_EQ(p.y, y) << what;
        EXPECT_FLOAT_EQ(p.z, z) << what;
    };
    expect_at(lines[0].from, 10, -20, -30, "forearm from the elbow");
    expect_at(lines[0].to, 1, -2, -3, "forearm to the wrist");
    expect_at(lines[1].from, 1, -2, -3, "hand from the wrist");
    expect_at(lines[1].to, 4, 5, -6, "hand to the palm");
    for (int t = 0; t < 4; ++t) {
        expect_at(lines[2 + t].from, 4, 5, -6, "finger from the palm");
        expect_at(lines[2 + t].to, float(100 * (t + 1)), -float(100 * (t + 1) + 1), -float(100 * (t + 1) + 2), "tip");
    }
    expect_at(lines[6].to, 4, 5, -6, "a zero-length line is still a line");

    const hand_line_ids expected_left{"lb1", "lb2", "lpf1", "lpf2", "lpf3", "lpf4", "lpf5"};
    const hand_line_ids expected_left_index{"lb1c", "lb2c", "lpf1c", "lpf2c", "lpf3c", "lpf4c", "lpf5c"};
    const hand_line_ids expected_right{"rb1", "rb2", "rpf1", "rpf2", "rpf3", "rpf4", "rpf5"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(left_hand_ids[i], expected_left[i]);
        EXPECT_STREQ(left_hand_index_ids[i], expected_left_index[i]);
        EXPECT_STREQ(right_hand_ids[i], expected_right[i]);
        EXPECT_STREQ(right_hand_index_ids[i], expected_right[i]);
    }
}
