/*
 * Checks how the grid settings are read from a text file of eight numbers, one to a line in a
 * fixed order. Contents given as strings go through read_config, which writes them to a temporary
 * file and returns the filled settings. A failed read surfaces as a fatal_exit exception, whose
 * status is compared along with the captured output. The failures tested here share status 11, so
 * the message alone tells them apart.
 */
#include <gtest/gtest.h>

#include "fatal_exit.h"
#include "grid_config.h"
#include "test_support.h"

using test_support::temp_dir;
using test_support::write_text;

namespace {

// The file only has to outlive fromFile, since the settings are returned by value; a fatal_exit
// passes through to the caller.
gridConfig read_config(const std::string& contents)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), contents);
    gridConfig config;
    config.fromFile(dir.file("grid.txt").c_str());
    return config;
}

}  // namespace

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
    gridConfig commented = read_config("1 # type\n2\t#log\n-130   # x\n-12.5#z\n-100\n600\n5\n4 # last");
    // Blank lines and carriage returns are skipped, text after the eighth value is ignored, and 2
    // counts as true for use_log.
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

TEST(GridConfigFile, AnUnboundedCommentIsSkippedWithoutStoringIt)
{
    std::string huge(1 << 20, 'c');
    gridConfig config = read_config("0 #" + huge + "\n1\n-1\n-2\n-3\n4\n5\n6\n");
    EXPECT_EQ(config.x_min, -1.0f);
    EXPECT_EQ(config.y_step, 6.0f);
}

TEST(GridConfigFile, UnreadableNumbersEndTheRunNamingLineAndField)
{
    // 1e39 exceeds the largest float, about 3.4e38, and 99999999999 exceeds a 32-bit int. The file
    // with five values runs out at the sixth, y_range.
    struct bad_file {
        const char* contents;
        const char* message;
    } cases[] = {
        {"0\n1\nabc # x_min\n-130\n-100\n600\n5\n4\n", "line 3 (x_min): 'abc' is not a finite number"},
        {"0.5\n1\n-130\n-130\n-100\n600\n5\n4\n", "line 1 (distance_type): '0.5' is not an integer"},
        {"0\n1\n-130 mm\n-130\n-100\n600\n5\n4\n", "line 3 (x_min): unexpected text after the number"},
        {"0\n1\n-130\n-130\n-100\n", "(y_range): the file ends before this value"},
        {"0\n1\n-130\n-130\n-100\n1e39\n5\n4\n", "'1e39' is not a finite number"},
        {"99999999999\n1\n-130\n-130\n-100\n600\n5\n4\n", "is not an integer"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            read_config(c.contents);
        } catch (const fatal_exit& e) {
            status = e.status;
        }
        // Reached after a throw too, because each capture must be closed before the next case
        // opens one.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 11) << c.contents;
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
