/*
 * Checks how a grid text file becomes a gridConfig and how that config becomes a point_grid and a
 * preview slice. Accepted files are compared field by field, and rejected ones through the
 * fatal_exit they raise and the text captured from stdout. A malformed or missing file ends with
 * status 11, while a well-formed file describing an unusable grid ends with status 2. The last
 * tests carry accepted grids on into tables and an image, and send a config out to text and back.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "base/fatal_exit.h"
#include "grid/grid_config.h"
#include "grid/point_grid.h"
#include "grid/frame_volume.h"
#include "point_grid_support.h"
#include "test_support.h"

using test_support::temp_dir;
using test_support::write_text;
using namespace std::string_literals;

namespace {

// Writes the contents to a file in a temporary directory and parses that file, so a test can state
// its input inline. A fatal_exit from fromFile is not caught here. The tests of rejected files
// rely on it reaching their own catch blocks.
gridConfig read_config(const std::string& contents)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), contents);
    gridConfig config;
    config.fromFile(dir.file("grid.txt").c_str());
    return config;
}

}  // namespace

// x_min and z_min are both -130 here, so this test would not notice the two being swapped. The
// next test tells them apart with -12.5 for z_min.
TEST(GridConfigFile, TheShippedDefaultFileReadsInItsFixedLineOrder)
{
    gridConfig config;
    config.fromFile(test_support::source_path("config/grid_default.txt").c_str());
    EXPECT_EQ(config.distance_type, 0);
    EXPECT_TRUE(config.use_log);
    EXPECT_EQ(config.x_min, -130.0f);
    EXPECT_EQ(config.z_min, -130.0f);
    EXPECT_EQ(config.y_start, -100.0f);
    EXPECT_EQ(config.y_range, 600.0f);
    EXPECT_EQ(config.xz_step, 5.0f);
    EXPECT_EQ(config.y_step, 4.0f);
}

TEST(GridConfigFile, CommentsBlanksAndBareNumbersReadAlike)
{
    // The two texts hold the same eight numbers. One varies the space around '#' and ends without
    // a newline, the other has a leading blank line, CRLF line ends and text after the eighth
    // number, which must be ignored. The second value is 2, so use_log has to be true for a
    // nonzero number other than 1.
    gridConfig commented = read_config("1 # type\n2\t#log\n-130   # x\n-12.5#z\n-100\n600\n5\n4 # last");
    gridConfig bare = read_config("\n  1\n2\r\n-130\r\n-12.5\n-100\n600\n5\n4\nanything after line 8");
    for (const gridConfig& c : {commented, bare}) {
        EXPECT_EQ(c.distance_type, 1);
        EXPECT_TRUE(c.use_log);
        EXPECT_EQ(c.x_min, -130.0f);
        EXPECT_EQ(c.z_min, -12.5f);
        EXPECT_EQ(c.y_step, 4.0f);
    }
    EXPECT_FALSE(read_config("0\n0\n1\n1\n1\n1\n1\n1\n").use_log);
}

TEST(GridConfigFile, CommentsOnTheirOwnLinesAndBlankLinesReadAsTheScanReadsThem)
{
    // White space, line ends included, is skipped before a number and before
    // its '#', so a number's comment may follow on the next line.
    const std::string spaced =
        "0\n# distance type\n\n1\n\n  # use_log\n-130\n\n\n-130 # z_min\n"
        "-100\r\n\r\n# y_start\r\n600\n\t# y_range\n5\n4\n# y_step\n";
    const gridConfig config = read_config(spaced);
    EXPECT_EQ(config.distance_type, 0);
    EXPECT_TRUE(config.use_log);
    EXPECT_EQ(config.x_min, -130.0f);
    EXPECT_EQ(config.z_min, -130.0f);
    EXPECT_EQ(config.y_start, -100.0f);
    EXPECT_EQ(config.y_range, 600.0f);
    EXPECT_EQ(config.xz_step, 5.0f);
    EXPECT_EQ(config.y_step, 4.0f);
}

TEST(GridConfigFile, AnUnboundedCommentIsSkippedWithoutStoringIt)
{
    // The comment is 1048576 characters long and sits on the first value's line. If any part of it
    // were taken for input, the later fields would shift, which the checks of x_min and y_step
    // would show.
    std::string huge(1 << 20, 'c');
    gridConfig config = read_config("0 #" + huge + "\n1\n-10\n-20\n-30\n40\n5\n6\n");
    EXPECT_EQ(config.x_min, -10.0f);
    EXPECT_EQ(config.y_step, 6.0f);
}

TEST(GridConfigFile, UnreadableNumbersEndTheRunNamingLineAndField)
{
    // The contents are std::string because some cases hold a NUL. The s suffix keeps the full
    // length, where a plain literal would be cut at the first NUL. Among the numbers, 1e39 is
    // above the largest float, about 3.4e38, and 99999999999 does not fit a 32-bit int.
    struct bad_file {
        std::string contents;
        const char* message;
    } cases[] = {
        {"0\n1\nabc # x_min\n-130\n-100\n600\n5\n4\n", "line 3 (x_min): 'abc' is not a finite number"},
        {"0.5\n1\n-130\n-130\n-100\n600\n5\n4\n", "line 1 (distance_type): '0.5' is not an integer"},
        {"0\n1\n-130 mm\n-130\n-100\n600\n5\n4\n", "line 3 (x_min): unexpected text after the number"},
        {"0\n1\n-130\n-130\n-100\n", "(y_range): the file ends before this value"},
        {"0\n1\n-130\n-130\n-100\n1e39\n5\n4\n", "'1e39' is not a finite number"},
        {"99999999999\n1\n-130\n-130\n-100\n600\n5\n4\n", "is not an integer"},
        // A NUL is as unexpected as any other character in a number.
        {"0\n1\n-1e10\0 5\n-130\n-100\n600\n5\n4\n"s, "line 3 (x_min): '-1e10\\x00' is not a finite number"},
        {"0\n1\n-130\n-130\n-100\n600\n5\0\n4\n"s, "line 7 (xz_step): '5\\x00' is not a finite number"},
        {"0\0\n1\n-130\n-130\n-100\n600\n5\n4\n"s, "line 1 (distance_type): '0\\x00' is not an integer"},
        {"0\n1\n-130 \0\n-130\n-100\n600\n5\n4\n"s, "line 3 (x_min): unexpected text after the number"},
        // The scan takes one comment per number: a second one stands where a number belongs.
        {"0 # type\n# more about the type\n1\n-130\n-130\n-100\n600\n5\n4\n",
         "line 2 (use_log): expected a number, found a comment"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        // Status stays 0 when the file is accepted, so a bad file that slips through fails the
        // comparison with 11.
        int status = 0;
        try {
            read_config(c.contents);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        // The capture has to end on both paths, since GoogleTest allows only one stdout capture at
        // a time and the next case starts a new one.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 11) << c.contents << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

TEST(GridConfigFile, MissingFileEndsTheRunWithStatus11)
{
    testing::internal::CaptureStdout();
    gridConfig config;
    int status = 0;
    try {
        config.fromFile("/nonexistent/grid.txt");
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Can't open file /nonexistent/grid.txt\n");
}

// Grids outside what the imager can build and show end the run at set-up
// with status 2; the grid tables, the slice image and its pixel maps stay
// bounded. Lines: distance_type, use_log, x_min, z_min, y_start, y_range,
// xz_step, y_step.
TEST(GridConfigFile, GridsBeyondTheLimitsAreRefusedAtSetUp)
{
    // Apart from the fault it shows, a case should stay within the limits checked earlier. With
    // x_min and z_min at -1000 and a step of 5, each side has 2 * 1000 / 5 + 1 = 401 rays and the
    // depth is 600 / 4 = 150, all allowed singly, yet the product is 24120150 points. The refusal
    // comes from read_config alone, before any point_grid exists.
    struct refused_grid {
        const char* contents;
        const char* message;
    } cases[] = {
        {"0\n1\n0\n-10\n-100\n40\n5\n4\n", "x_min 0 and xz_step 5 give 1 columns of rays, the grid needs 3 ... 1001"},
        {"0\n1\n-10\n0\n-100\n40\n5\n4\n", "z_min 0 and xz_step 5 give 1 rows of rays"},
        {"0\n1\n-10\n-10\n-100\n40\n5\n1e10\n", "y_step 1e+10 lies outside -100000 ... 100000 mm"},
        {"0\n1\n-10\n-10\n-100\n40\n5\n1e-7\n", "y_step 1e-07 must be at least 0.01 mm in magnitude"},
        {"0\n1\n-10\n-10\n-100\n40\n0\n4\n", "xz_step 0 must be at least 0.01 mm"},
        {"0\n1\n-10\n-10\n0\n40\n5\n4\n", "y_start 0 must be at least 0.01 mm"},
        {"0\n1\n-1e10\n-10\n-100\n40\n5\n4\n", "x_min -1e+10 lies outside"},
        {"0\n1\n-10\n-10\n-100\n40\n-5\n4\n", "columns of rays, the grid needs 3 ... 1001"},
        {"0\n1\n-10000\n-10\n-100\n40\n5\n4\n", "give 4001 columns of rays"},
        {"0\n1\n-10\n-10\n-100\n-40\n5\n4\n", "y_range -40 and y_step 4 give -10 depth steps, the grid needs 1 ... 4096"},
        {"0\n1\n-10\n-10\n-100\n1\n5\n4\n", "give 0 depth steps"},
        {"0\n1\n-10\n-10\n-100\n40000\n5\n4\n", "give 10000 depth steps"},
        {"0\n1\n-1000\n-1000\n-100\n600\n5\n4\n", "401 x 150 x 401 grid points are more than 8388608"},
        {"0\n1\n-1000\n-1000\n-0.01\n90000\n50\n100\n", "far corners lie more than 1e+07 mm from the array"},
        {"0\n1\n-0.03\n-10\n-100\n40\n0.05\n4\n", "the preview slice would be less than one pixel wide"},
        {"0\n1\n-1000\n-10\n-1\n4000\n10\n1\n", "the preview slice would be"},
        {"0\n-1\r\n-4204\n40\n5\n102\n40\n5\n44", "the preview slice would be 35280 x 20 pixels, wider or longer than 32766"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            read_config(c.contents);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 2) << c.contents << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find(", exiting ...\n"), std::string::npos) << out;
    }
}

// Grids just inside the limits build their tables and draw their slice, also
// after the frame loop lowered their depth to 1.
TEST(GridConfigFile, GridsAtTheLimitsBuildAndDrawTheirSlice)
{
    // Several entries sit exactly on a limit: 2 * 2.5 / 5 + 1 gives the minimum of 3 rays a side,
    // and 16384 / 4 gives the maximum of 4096 depths. In the entry with negative steps, -40 / -4
    // still yields 10 depths.
    const char* const accepted[] = {
        "0\n1\n-2.5\n-2.5\n-100\n4\n5\n4\n",        // 3 x 3 rays, one depth
        "0\n1\n-0.05\n-0.05\n-100\n40\n0.1\n0.2\n",  // slice about one pixel wide at depth 1
        "0\n1\n-10\n-10\n-1\n40\n5\n4\n",           // near plane by the array: a wide fan
        "0\n1\n-10\n-10\n-100\n16384\n5\n4\n",       // the deepest grid
        "1\n0\n10\n20\n100\n-40\n5\n-4\n",           // positive side, negative steps
        "0\n1\n-3880\n40\n5\n100\n40\n5\n",         // slice 32592 pixels wide
    };
    for (const char* contents : accepted) {
        SCOPED_TRACE(contents);
        grid_test::scoped_work_dir dir;
        testing::internal::CaptureStdout();
        gridConfig config;
        point_grid grid;
        int status = 0;
        try {
            config = read_config(contents);
            // Both arrays end with the try block while the grid is used after it, so this test
            // also needs a built grid to work without them.
            mic_array mics;
            speaker_array speakers;
            grid.init(mics, speakers, config);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // A fatal check, because the code below would otherwise draw from a grid whose init did
        // not finish. It also ends the test, so the entries after a refused one are not tried.
        ASSERT_EQ(status, 0) << out;
        frame_volume volume(std::make_shared<const point_grid>(std::move(grid)));
        // The list is built before the first pass, so it holds the full depth even though the body
        // overwrites y_steps. Full depth is drawn first, then depth 1 on the same volume.
        for (int depth : {volume.y_steps, 1}) {
            volume.y_steps = depth;
            // A new image for each depth, so the size checks cannot pass on what the previous
            // depth left behind.
            cv::Mat image;
            EXPECT_NO_THROW(volume.get_hcut(image, volume.z_steps - 1, frame_volume::result_plane::linear, 1.0f));
            EXPECT_GE(image.cols, 1);
            EXPECT_GE(image.rows, 1);
        }
    }
}

// A grid written as a file reads back to the same values, also where the
// decimal form of a float needs all its digits.
TEST(GridConfigFile, WrittenGridReadsBackToTheSameValues)
{
    // The values must also form a legal grid, since read_config refuses others: 451.7 over a third
    // gives about 1355 depths, below 4096. Products and quotients such as -0.1f * 301.0f and 1.0f
    // / 3.0f have no short decimal form, and a float can need nine significant digits to survive
    // the trip.
    gridConfig written;
    written.distance_type = 1;
    written.use_log = false;
    written.x_min = -45.3f;
    written.z_min = -0.1f * 301.0f;
    written.y_start = -150.0f;
    written.y_range = 451.7f;
    written.xz_step = 5.1f;
    written.y_step = 1.0f / 3.0f;
    const gridConfig read = read_config(grid_file_text(written));
    EXPECT_EQ(read.distance_type, 1);
    EXPECT_FALSE(read.use_log);
    // The floats are compared exactly, without a tolerance, so losing even the last bit in the
    // text form fails the test.
    EXPECT_EQ(read.x_min, written.x_min);
    EXPECT_EQ(read.z_min, written.z_min);
    EXPECT_EQ(read.y_start, written.y_start);
    EXPECT_EQ(read.y_range, written.y_range);
    EXPECT_EQ(read.xz_step, written.xz_step);
    EXPECT_EQ(read.y_step, written.y_step);
}
