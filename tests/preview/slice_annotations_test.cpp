// The window's additions around a slice, checked on the pixels drawn: the
// slice itself unchanged, the colour bar's ends and the frame's maximum,
// the depth and lateral ticks of the example grid, the legend.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "grid/frame_volume.h"
#include "point_grid_support.h"
#include "preview/hand_overlay.h"
#include "preview/level_strip.h"
#include "preview/slice_annotations.h"

namespace {

cv::Vec3b jet(int level)
{
    cv::Mat grey(1, 1, CV_8UC1, cv::Scalar(level)), colour;
    cv::applyColorMap(grey, colour, cv::COLORMAP_JET);
    return colour.at<cv::Vec3b>(0, 0);
}

bool black(const cv::Vec3b& p) { return p == cv::Vec3b(0, 0, 0); }

int count_colour(const cv::Mat& image, cv::Rect area, const cv::Scalar& colour)
{
    const cv::Vec3b wanted{uchar(colour[0]), uchar(colour[1]), uchar(colour[2])};
    int n = 0;
    for (int r = area.y; r < area.y + area.height; ++r)
        for (int c = area.x; c < area.x + area.width; ++c) n += image.at<cv::Vec3b>(r, c) == wanted;
    return n;
}

// The example grid (4 mm per pixel, the near plane at 100 mm, the far edge
// from -910 to 910 mm) with one echo.
class SliceAnnotation : public testing::Test {
protected:
    void SetUp() override
    {
        for (int c = 0; c < volume.ray_count(); ++c)
            for (int y = 0; y < volume.y_steps; ++y) volume.env_lin(c)[y] = volume.env_logc(c)[y] = 0.0f;
        volume.max_x = 20;
        volume.max_y = 60;
        volume.max_z = 26;
        volume.env_logc(ray_index(20, 26, volume.x_steps))[60] = frame_max;
        volume.get_hcut(slice, 26, frame_volume::result_plane::log_compressed, full_scale);
    }

    grid_test::scoped_work_dir work_dir;
    frame_volume volume{grid_test::built_volume(grid_test::default_config())};
    cv::Mat slice;
    const float norm_max = 250.0f;
    const float full_scale = 20.0f * std::log(251.0f);  // 110.4
    const float frame_max = 49.0f;
};

TEST_F(SliceAnnotation, DescribesTheExampleSlice)
{
    const slice_annotation a = describe_slice(volume, norm_max, "frame 7", true);
    EXPECT_TRUE(a.use_log);
    EXPECT_NEAR(a.full_scale, full_scale, 1e-3f);
    EXPECT_FLOAT_EQ(a.frame_max, frame_max);
    EXPECT_NEAR(a.mm_per_pixel, 4.0f, 1e-4f);
    EXPECT_NEAR(a.near_depth_mm, 100.0f, 1e-3f);
    EXPECT_NEAR(a.far_left_x_mm, -910.0f, 0.1f);
    // Slice 26 is the middle one: the centre ray runs at z = 0 from near to far.
    EXPECT_NEAR(a.z_near_mm, 0.0f, 1e-3f);
    EXPECT_NEAR(a.z_far_mm, 0.0f, 1e-2f);
}

TEST_F(SliceAnnotation, TheSliceIsCopiedUnchangedAndTheScalesAreDrawnBesideIt)
{
    const slice_annotation a = describe_slice(volume, norm_max, "frame 7", false);
    const cv::Mat canvas = annotate_slice(slice, a);
    const cv::Point o = slice_origin_in_canvas();
    ASSERT_EQ(slice.size(), cv::Size(455, 150));
    ASSERT_GE(canvas.cols, o.x + slice.cols + 60);
    EXPECT_EQ(cv::norm(canvas(cv::Rect(o, slice.size())), slice, cv::NORM_INF), 0.0) << "the slice is not drawn on";

    // The colour bar: JET's top at the bar's first row, its bottom at the last.
    int bar_x = -1;
    for (int c = o.x + slice.cols; c < canvas.cols && bar_x < 0; ++c)
        if (canvas.at<cv::Vec3b>(o.y, c) == jet(255)) bar_x = c;
    ASSERT_GE(bar_x, 0) << "no colour bar right of the slice";
    EXPECT_EQ(canvas.at<cv::Vec3b>(o.y + 149, bar_x), jet(0));
    EXPECT_EQ(canvas.at<cv::Vec3b>(o.y + 74, bar_x), jet(128));
    // The frame's maximum, 49 of 110.4: a white mark across the bar 55.6 %
    // of its height below the top.
    const int mark_row = o.y + int(std::lround((1.0 - 49.0 / (20.0 * std::log(251.0))) * 149.0));
    EXPECT_EQ(colour_bar_row(frame_max, full_scale, 150), mark_row - o.y);
    EXPECT_EQ(canvas.at<cv::Vec3b>(mark_row, bar_x), cv::Vec3b(255, 255, 255));
    EXPECT_NE(canvas.at<cv::Vec3b>(mark_row + 3, bar_x), cv::Vec3b(255, 255, 255));
    // Labels beside the bar.
    EXPECT_GT(cv::countNonZero(canvas(cv::Rect(bar_x + 14, o.y, canvas.cols - bar_x - 14, 150)).reshape(1)), 50);

    // Depth ticks every 100 mm from 100 to 700 mm: rows 0, 25, ..., 150 of the
    // slice, left of it; nothing between them.
    for (int depth = 100; depth <= 700; depth += 100) {
        SCOPED_TRACE(depth);
        const int row = o.y + (depth - 100) / 4;
        EXPECT_FALSE(black(canvas.at<cv::Vec3b>(row, o.x - 3)));
        if (depth < 700) {
            EXPECT_TRUE(black(canvas.at<cv::Vec3b>(row + 12, o.x - 3)));
        }
    }
    // Lateral ticks every 500 mm under the far edge (x = -910 at column 0).
    for (int x : {-500, 0, 500}) {
        SCOPED_TRACE(x);
        const int col = o.x + int(std::lround((x + 910) / 4.0));
        EXPECT_FALSE(black(canvas.at<cv::Vec3b>(o.y + 150 + 2, col)));
        EXPECT_TRUE(black(canvas.at<cv::Vec3b>(o.y + 150 + 2, col + 20)));
    }
    // The title line (frame number and height) above the slice.
    EXPECT_GT(cv::countNonZero(canvas(cv::Rect(0, 0, o.x + slice.cols, o.y)).reshape(1)), 100);
}

TEST_F(SliceAnnotation, TheHandLegendIsDrawnOnlyWhenHandsAre)
{
    const cv::Mat with = annotate_slice(slice, describe_slice(volume, norm_max, "frame 7", true));
    const cv::Mat without = annotate_slice(slice, describe_slice(volume, norm_max, "frame 7", false));
    EXPECT_EQ(with.rows, without.rows + margins.legend);
    const cv::Rect legend(0, without.rows, with.cols, margins.legend);
    EXPECT_GT(count_colour(with, legend, right_hand_colour), 10) << "the right palm's magenta cross";
    EXPECT_GT(count_colour(with, legend, left_hand_colour), 10) << "the left palm's white cross";
    const int slice_end = slice_origin_in_canvas().y + slice.rows;
    EXPECT_EQ(count_colour(without, cv::Rect(0, slice_end, without.cols, without.rows - slice_end), right_hand_colour), 0);
}

TEST(SliceAnnotationTicks, StepsOfOneTwoOrFiveTimesAPowerOfTen)
{
    struct tick_case {
        float span;
        int most;
        float step;
    } cases[] = {{600, 8, 100}, {1820, 7, 500}, {40, 8, 5}, {28, 7, 5}, {1, 4, 0.5f}, {0, 5, 1}};
    for (const tick_case& c : cases) EXPECT_FLOAT_EQ(tick_step_mm(c.span, c.most), c.step) << c.span;
}

TEST(LevelStrip, LowAndSilentChannelsAreCrossedOthersColouredByLevel)
{
    channel_levels levels;
    float peaks[mic_count];
    for (int c = 0; c < mic_count; ++c) peaks[c] = 1000.0f;
    peaks[5] = 0.0f;     // dead or stuck: no band-passed signal
    peaks[9] = 50.0f;    // -26 dB: low
    peaks[20] = 2000.0f; // +6 dB
    for (int f = 0; f < 3; ++f) levels.add(peaks);
    float db[mic_count];
    levels.levels_db(db);
    EXPECT_TRUE(std::isinf(db[5]) && db[5] < 0);
    EXPECT_NEAR(db[9], 20.0 * std::log10(0.05), 1e-3);
    EXPECT_NEAR(db[20], 20.0 * std::log10(2.0), 1e-3);
    EXPECT_NEAR(db[0], 0.0f, 1e-6f);

    const int width = 460;
    const cv::Mat strip = level_strip(db, width);
    const cv::Rect dead = level_cell(5, width), low = level_cell(9, width), loud = level_cell(20, width),
                   normal = level_cell(0, width);
    const cv::Scalar red(0, 0, 255);
    EXPECT_GT(count_colour(strip, dead, red), 5) << "a silent channel is crossed in red";
    EXPECT_GT(count_colour(strip, low, red), 5);
    EXPECT_EQ(count_colour(strip, normal, red), 0);
    // 0 dB is 24 / 30 of the scale from -24 to +6 dB, +6 dB its top.
    const cv::Point centre(normal.width / 2, normal.height / 2);
    EXPECT_EQ(strip.at<cv::Vec3b>(normal.tl() + centre), jet(204));
    EXPECT_EQ(strip.at<cv::Vec3b>(loud.tl() + centre), jet(255));
}

}  // namespace
