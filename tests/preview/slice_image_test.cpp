/*
 * Checks the colour image that get_hcut draws of one slice of a volume: its size, its colours and
 * the destinations it takes. The fixture builds a new volume for each test, so values or a depth
 * limit set in one cannot reach the next. Expected colours come from jet(), which asks OpenCV's
 * own colour map.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "grid/frame_volume.h"
#include "point_grid_support.h"

namespace {

cv::Vec3b jet(int grey)
{
    cv::Mat level(1, 1, CV_8UC1, cv::Scalar(grey)), colour;
    cv::applyColorMap(level, colour, cv::COLORMAP_JET);
    return colour.at<cv::Vec3b>(0, 0);
}

class SliceImage : public testing::Test {
protected:
    // Every point of slice iz set to `value` in both planes.
    void fill_slice(int iz, float value)
    {
        for (int ix = 0; ix < volume.x_steps; ++ix) {
            int c = ray_index(ix, iz, volume.x_steps);
            for (int iy = 0; iy < volume.y_steps; ++iy) volume.env_lin(c)[iy] = volume.env_logc(c)[iy] = value;
        }
    }

    // Declared before volume, so the directory exists while built_volume runs and is removed only
    // after volume is gone.
    grid_test::scoped_work_dir work_dir;
    frame_volume volume{grid_test::built_volume(grid_test::default_config())};
};

TEST_F(SliceImage, DefaultGridUnwarpsIntoTheTrapezoidSeenFromAbove)
{
    fill_slice(7, 100.0f);
    cv::Mat image;
    volume.get_hcut(image, 7, frame_volume::result_plane::linear, 100.0f);
    ASSERT_EQ(image.rows, 150);
    ASSERT_EQ(image.cols, 455);
    ASSERT_EQ(image.type(), CV_8UC3);
    // Inside the trapezoid: full colour; outside it: the colour of 0.
    EXPECT_EQ(image.at<cv::Vec3b>(75, 227), jet(255));
    // The trapezoid widens with depth: column 20 is inside at row 140, while column 100 is already
    // outside at row 3.
    EXPECT_EQ(image.at<cv::Vec3b>(140, 20), jet(255));
    EXPECT_EQ(image.at<cv::Vec3b>(3, 100), jet(0));
    EXPECT_EQ(image.at<cv::Vec3b>(3, 360), jet(0));
    // The near edge occupies columns 195 to 259 of row 0; its outline is green.
    const cv::Vec3b outline = image.at<cv::Vec3b>(0, 227);
    EXPECT_GT(outline[1], 200);
    EXPECT_LT(outline[0], 60);
    EXPECT_LT(outline[2], 60);
}

// The grey level is |value| / norm * 255, rounded and held to 255: 50 / 100 gives 127.5, so 128.
// NaN and a zero norm both give level 0.
TEST_F(SliceImage, LevelsFollowMagnitudeOverNorm)
{
    struct level_case {
        float value;
        float norm;
        int grey;
    } cases[] = {
        {50.0f, 100.0f, 128},   // half of norm
        {-50.0f, 100.0f, 128},  // magnitude
        {400.0f, 100.0f, 255},  // clipped at norm
        {std::numeric_limits<float>::quiet_NaN(), 100.0f, 0},
        {50.0f, 0.0f, 0},
    };
    for (const auto& c : cases) {
        fill_slice(0, c.value);
        // Must be a new Mat in each pass, as get_hcut throws on one that already holds a finished
        // image.
        cv::Mat image;
        volume.get_hcut(image, 0, frame_volume::result_plane::log_compressed, c.norm);
        EXPECT_EQ(image.at<cv::Vec3b>(75, 227), jet(c.grey)) << c.value << " / " << c.norm;
    }
}

TEST_F(SliceImage, DestinationOfAnotherSizeIsAProgrammingError)
{
    cv::Mat grid_sized(volume.y_steps, volume.x_steps, CV_8UC3);
    volume.get_hcut(grid_sized, 0, frame_volume::result_plane::linear, 1.0f);
    EXPECT_EQ(grid_sized.cols, 455);
    try {
        volume.get_hcut(grid_sized, 0, frame_volume::result_plane::linear, 1.0f);
        FAIL() << "a 455-column destination was accepted";
    } catch (const cv::Exception& e) {
        // Matching the failed condition's text keeps an unrelated OpenCV error from passing the
        // test.
        EXPECT_NE(std::string(e.what()).find("dst_size == dst.size()"), std::string::npos) << e.what();
    }
}

TEST_F(SliceImage, GridLimitedToDepthZeroGivesABlankImage)
{
    volume.y_steps = 0;
    cv::Mat image;
    volume.get_hcut(image, 0, frame_volume::result_plane::linear, 1.0f);
    EXPECT_FALSE(image.empty());
    // Blank means black in all three channels, unlike jet(0), which is dark blue. countNonZero
    // takes one channel only, hence the reshape.
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
}

}  // namespace
