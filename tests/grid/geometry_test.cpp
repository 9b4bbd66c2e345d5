/*
 * Checks the built-in microphone and speaker positions and the CSV readers that replace them. Most
 * tests go through read_geometry, which writes text to a temporary file and lets the microphone,
 * speaker and LEAP readers each parse it, so one file can exercise rows of several kinds. A
 * refused row arrives as a fatal_exit exception; exit_status_of turns it into a status, while the
 * message is taken from captured standard output. The LEAP reader leaves its result in
 * leap_origin, outside the object under test, whereas the two arrays are fresh in each test.
 */
#include <gtest/gtest.h>

#include "base/fatal_exit.h"
#include "grid/geometry.h"
#include "test_support.h"

using test_support::temp_dir;
using test_support::write_text;

namespace {

// Runs all three readers on a file with the given contents.
struct read_geometry {
    // Both arrays start with their built-in positions, so an entry that no row replaces still
    // holds its default after the read.
    mic_array mics;
    speaker_array speakers;
    explicit read_geometry(const std::string& contents)
    {
        temp_dir dir;
        std::string path = dir.file("array.csv");
        write_text(path, contents);
        // An exception from one reader leaves the constructor at once: the later readers do not
        // run and the caller gets no half-read object.
        mics.readCSV({0, 0, 0}, path);
        speakers.readCSV({0, 0, 0}, path);
        readCSV({0, 0, 0}, path);
    }
};

// Gives 0 when all three readers finish. Only fatal_exit is caught, so a bare
// std::invalid_argument from a number conversion would escape and fail the test instead of
// counting as a refusal.
int exit_status_of(const std::string& contents)
{
    try {
        read_geometry geometry(contents);
    } catch (const fatal_exit& e) {
        return e.status;
    }
    return 0;
}

}  // namespace

TEST(BuiltInGeometry, MicrophonesAreTheNearestFloatsToTheirDecimalPositions)
{
    mic_array mics;
    // Positions fall by 3.8 from 30.4 to -26.6. Elements 0 to 15 use them as x at z = 0; elements
    // 16 to 31 stand at x = -30.4 and use them backwards as z, so element 16 has z = -26.6 and
    // element 31 has z = 30.4.
    const float row[16] = {30.4f, 26.6f, 22.8f, 19.0f, 15.2f, 11.4f, 7.6f, 3.8f,
                           0.0f, -3.8f, -7.6f, -11.4f, -15.2f, -19.0f, -22.8f, -26.6f};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(mics.mics[k].x, row[k]) << k;
        EXPECT_EQ(mics.mics[k].z, 0.0f) << k;
        EXPECT_EQ(mics.mics[16 + k].x, -30.4f) << k;
        EXPECT_EQ(mics.mics[16 + k].z, row[15 - k]) << k;
    }
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(mics.mics[k].id, k);
        EXPECT_EQ(mics.mics[k].y, 0.0f);
    }
    // 30.4 - 3.8 k in single precision misses the decimal value for some k.
    EXPECT_NE(mics.mics[7].x, 30.4f - 3.8f * 7);
    EXPECT_EQ(mics.num_mics, 32);
    EXPECT_EQ(mics.samples_per_mm, 0.55976677f);

    speaker_array speakers;
    EXPECT_EQ(speakers.speaker.x, 0.0f);
    EXPECT_EQ(speakers.speaker.y, -3.0f);
    EXPECT_EQ(speakers.speaker.z, 10.0f);
    EXPECT_EQ(speakers.plane_y, -3.0f);
}

TEST(GeometryCsv, FiveMicRowsReplaceTheFirstFiveEntriesOnly)
{
    // The heading is passed over because its tag is not MIC. Row 4 ends in CRLF and row 5 has a
    // surplus field, and neither may disturb the values.
    read_geometry g("kind;number;x;z\n"
                    "MIC;1;1.5;-2\nMIC;2;2.5;-3\nMIC;3;3.5;-4\nMIC;4;4.5;-5\r\nMIC;5;5.5;-6;ignored\n");
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(g.mics.mics[k].x, 1.5f + k);
        EXPECT_EQ(g.mics.mics[k].z, -2.0f - k);
        EXPECT_EQ(g.mics.mics[k].id, k);
    }
    mic_array built_in;
    for (int k = 5; k < 32; ++k) {
        EXPECT_EQ(g.mics.mics[k].x, built_in.mics[k].x);
        EXPECT_EQ(g.mics.mics[k].z, built_in.mics[k].z);
    }
    // Rows overwrite entries from the front and do not resize the array, so the count stays 32
    // after five rows.
    EXPECT_EQ(g.mics.num_mics, 32);
}

TEST(GeometryCsv, PositionFollowsRowOrderAndIdFollowsTheNumber)
{
    std::string rows;
    // The first row carries number 32 and lands in entry 0 with id 31; the last carries number 1
    // and lands in entry 31 with id 0.
    for (int number = 32; number >= 1; --number) rows += "MIC;" + std::to_string(number) + ";0;0\n";
    read_geometry g(rows);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(g.mics.mics[k].id, 31 - k);
}

TEST(GeometryCsv, TagsAreExactAndCaseSensitive)
{
    // Each near miss differs from a real tag in one way: lower case, a leading space, a trailing
    // space or a '#' in front. A match would show up as 99.
    read_geometry g("mic;1;99;99\n MIC;1;99;99\nSP ;1;99;99;99\n\n# MIC;1;99;99\n");
    mic_array built_in;
    EXPECT_EQ(g.mics.mics[0].x, built_in.mics[0].x);
    EXPECT_EQ(g.speakers.speaker.x, 0.0f);
}

TEST(GeometryCsv, SpeakerRowSetsPositionIdAndPlane)
{
    read_geometry g("SP;7;1.5;-3;12\n");
    EXPECT_EQ(g.speakers.speaker.x, 1.5f);
    EXPECT_EQ(g.speakers.speaker.y, -3.0f);
    EXPECT_EQ(g.speakers.speaker.z, 12.0f);
    EXPECT_EQ(g.speakers.speaker.id, 6);
    EXPECT_EQ(g.speakers.plane_y, -3.0f);
}

TEST(GeometryCsv, OffsetIsSubtractedAndPlaneKeepsTheFileValue)
{
    temp_dir dir;
    // One file serves all three readers, each picking out the rows with its own tag.
    write_text(dir.file("a.csv"), "SP;1;1;-3;12\nMIC;1;5;6\nLEAP;1;10;20;30\nLEAP;2;1;2;3\n");
    speaker_array speakers;
    speakers.readCSV({1, 1, 1}, dir.file("a.csv"));
    EXPECT_EQ(speakers.plane_y, -3.0f);
    // The file's -3 less the offset 1 gives -4, while plane_y above stays at -3.
    EXPECT_EQ(speakers.speaker.y, -4.0f);
    mic_array mics;
    mics.readCSV({1, 1, 1}, dir.file("a.csv"));
    // x is 5 - 1 = 4. A MIC row gives no y, so the offset is taken from 0, which leaves -1.
    EXPECT_EQ(mics.mics[0].x, 4.0f);
    EXPECT_EQ(mics.mics[0].y, -1.0f);
    readCSV({0, 0, 0}, dir.file("a.csv"));
    EXPECT_EQ(leap_origin.x, 1.0f);  // the later row wins
    EXPECT_EQ(leap_origin.z, 3.0f);
}

TEST(GeometryCsv, MissingFileIsReportedByEachReaderAndKeepsTheBuiltIns)
{
    testing::internal::CaptureStdout();
    read_geometry g("");  // the file exists but the readers below get a missing one
    mic_array mics;
    speaker_array speakers;
    mics.readCSV({0, 0, 0}, "/nonexistent/array.csv");
    speakers.readCSV({0, 0, 0}, "/nonexistent/array.csv");
    readCSV({0, 0, 0}, "/nonexistent/array.csv");
    std::string out = testing::internal::GetCapturedStdout();
    // Exactly three messages, one per reader given the missing path; the empty file read under the
    // same capture must add none.
    EXPECT_EQ(test_support::count_of(out, "Could not open the file\n"), 3);
    EXPECT_EQ(mics.mics[0].x, 30.4f);
}

TEST(GeometryCsv, MalformedRowsEndTheRunWithAMessage)
{
    // Each message is a fragment to look for in the output. 99999999999 does not fit an int, 1e39
    // exceeds the largest float, and 1e-39 lies below the smallest normal float, about 1.18e-38.
    struct malformed {
        const char* contents;
        const char* message;
    } cases[] = {
        {"LEAP;ab;1;2;3\n", "stoi"},
        {"MIC;1;x;2\n", "stof"},
        {"MIC;99999999999;1;2\n", "stoi"},
        {"SP;1;1;1e39;1\n", "stof"},
        {"SP;1;1;1e-39;1\n", "stof"},
        {"MIC;1;2\n", "ends before its z field"},
        {"MIC\n", "ends before its number field"},
        {"SP;1;1;2;3\nSP;2;1;2;3\n", "second SP row"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(exit_status_of(c.contents), 1) << c.contents;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.contents << out;
    }
}

TEST(GeometryCsv, A33rdMicRowIsRefusedWithoutWritingPastTheTable)
{
    std::string rows;
    for (int number = 1; number <= 33; ++number) rows += "MIC;" + std::to_string(number) + ";1;1\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(exit_status_of(rows), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("line 33: more than 32 MIC rows"), std::string::npos) << out;
}

// number - 1 is the element's id: a number with no id is refused on its line.
TEST(GeometryFile, ElementNumbersWithoutAnIdAreRefusedOnTheirLine)
{
    // The lowest usable number is -2147483647, whose id is the smallest int; one less still parses
    // as an int but has no id, and -2147483649 already fails to parse.
    struct numbered_row {
        const char* contents;
        int status;
        const char* message;
    } cases[] = {
        {"heading\nMIC;-2147483648;1;2;0\n", 1, "line 2: number -2147483648 is out of range"},
        {"SP;-2147483648;0;-3;10\n", 1, "line 1: number -2147483648 is out of range"},
        {"MIC;-2147483647;1;2;0\nSP;2147483647;0;-3;10\n", 0, ""},
        {"MIC;-2147483649;1;2;0\n", 1, "line 1: stoi: number '-2147483649' is not a 32-bit integer"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const int status = exit_status_of(c.contents);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << c.contents << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    read_geometry edge("MIC;-2147483647;1;2;0\nSP;2147483647;0;-3;10\n");
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would not
    // give an int constant.
    EXPECT_EQ(edge.mics.mics[0].id, -2147483647 - 1);
    EXPECT_EQ(edge.speakers.speaker.id, 2147483646);
}
