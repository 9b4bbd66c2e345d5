#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "grid/frame_volume.h"
#include "point_grid_support.h"
#include "preview/hand_overlay.h"

namespace {

// Centre of the pixels of `image` for which `pick` holds; (-1, -1) when none.
template <class Pick>
cv::Point2f centroid(const cv::Mat& image, Pick pick)
{
    double sx = 0, sy = 0;
    int n = 0;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            if (pick(r, c)) {
                sx += c;
                sy += r;
                ++n;
            }
    return n ? cv::Point2f(float(sx / n), float(sy / n)) : cv::Point2f(-1, -1);
}

// One echo at grid cell (ix, iy, iz), the strongest point of the frame.
class HandOverlay : public testing::Test {
protected:
    static constexpr int ix = 20, iy = 60, iz = 26;

    void SetUp() override
    {
        for (int c = 0; c < volume.ray_count(); ++c)
            for (int y = 0; y < volume.y_steps; ++y) volume.env_lin(c)[y] = volume.env_logc(c)[y] = 0.0f;
        volume.env_lin(ray_index(ix, iz, volume.x_steps))[iy] = 1000.0f;
        volume.max_x = ix;
        volume.max_y = iy;
        volume.max_z = iz;
        volume.get_hcut(slice, iz, frame_volume::result_plane::linear, 1000.0f);
        volume.env_lin(ray_index(ix, iz, volume.x_steps))[iy] = 0.0f;
        volume.get_hcut(blank, iz, frame_volume::result_plane::linear, 1000.0f);
        volume.env_lin(ray_index(ix, iz, volume.x_steps))[iy] = 1000.0f;
        echo = centroid(slice, [&](int r, int c) { return slice.at<cv::Vec3b>(r, c) != blank.at<cv::Vec3b>(r, c); });
        ASSERT_GE(echo.x, 0.0f);
    }

    // A hand whose palm lies at grid cell (x, y, z), the wrist `wrist_nearer`
    // depth steps nearer, in the tracker's frame.
    leap_hand_data_t hand_at(int x, int y, int z, int wrist_nearer = 8) const
    {
        leap_hand_data_t h{};
        h.id = 7;
        const vec3f palm = volume.grid().point(ray_index(x, z, volume.x_steps), y);
        const vec3f wrist = volume.grid().point(ray_index(x, z, volume.x_steps), y - wrist_nearer);
        const float p[3] = {palm.x, -palm.y, -palm.z}, w[3] = {wrist.x, -wrist.y, -wrist.z};
        for (int k = 0; k < 3; ++k) {
            h.palm[k] = p[k];
            h.wrist[k] = w[k];
        }
        return h;
    }

    grid_test::scoped_work_dir work_dir;
    frame_volume volume{grid_test::built_volume(grid_test::default_config())};
    cv::Mat slice;   // the echo's top view
    cv::Mat blank;   // the same slice without the echo
    cv::Point2f echo;  // centre of the pixels the echo changed
};

TEST_F(HandOverlay, PalmCrossLiesOnTheEchoAndNothingElseChanges)
{
    leap_frame_data_t record{};
    record.left = hand_at(ix, iy, iz, 0);
    cv::Mat labelled = slice.clone();
    draw_hand_overlay(labelled, volume, record);

    const cv::Vec3b white(255, 255, 255);
    const cv::Point2f cross = centroid(labelled, [&](int r, int c) {
        return labelled.at<cv::Vec3b>(r, c) == white && r < labelled.rows - 20;  // above the distance text
    });
    ASSERT_GE(cross.x, 0.0f);
    EXPECT_LE(cv::norm(echo - cross), 2.0) << "echo at " << echo << ", palm and wrist marks around " << cross;
    EXPECT_NEAR(peak_to_palm_mm(volume, record), 0.0f, 1e-3f);

    leap_frame_data_t none{};
    cv::Mat unlabelled = slice.clone();
    draw_hand_overlay(unlabelled, volume, none);
    EXPECT_EQ(cv::norm(unlabelled, slice, cv::NORM_INF), 0.0) << "a record without hands draws nothing";
    EXPECT_LT(peak_to_palm_mm(volume, none), 0.0f);
}

TEST_F(HandOverlay, HandsInTheirColoursHollowOffTheSlice)
{
    struct hand_case {
        const char* name;
        bool left;
        int dz;  // slices between the hand and the shown one
        bool hollow;
    } cases[] = {{"LeftOnTheSlice", true, 0, false}, {"RightOnTheSlice", false, 0, false},
                 {"LeftBelowTheSlice", true, -6, true}, {"RightAboveTheSlice", false, 6, true}};
    for (const hand_case& c : cases) {
        SCOPED_TRACE(c.name);
        leap_frame_data_t record{};
        (c.left ? record.left : record.right) = hand_at(ix, iy, iz + c.dz);
        cv::Mat labelled = slice.clone();
        draw_hand_overlay(labelled, volume, record);
        const cv::Scalar drawn = c.left ? left_hand_colour : right_hand_colour;
        const cv::Vec3b colour{uchar(drawn[0]), uchar(drawn[1]), uchar(drawn[2])};
        // The palm's pixel: where the echo of its cell is drawn (the fan's
        // slices share their top view's columns).
        const cv::Point centre(int(std::lround(echo.x)), int(std::lround(echo.y)));
        int coloured = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) coloured += labelled.at<cv::Vec3b>(centre + cv::Point(dx, dy)) == colour;
        if (c.hollow)
            EXPECT_EQ(coloured, 0) << "the palm of a hand off the slice is hollow";
        else
            EXPECT_GE(coloured, 3) << "the palm's cross is filled in the hand's colour";
        EXPECT_GT(cv::norm(labelled, slice, cv::NORM_INF), 0.0) << "the hand is drawn";
    }
}

}  // namespace
