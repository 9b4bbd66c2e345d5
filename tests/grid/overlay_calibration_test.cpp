/*
 * Checks which calibration files are refused before OpenCV parses them, which settings the
 * accepted ones give, and that OpenCV agrees on the number spellings let through. Most tests use
 * read_overlay, which writes text to a file, runs read_overlay_calibration and gathers status,
 * settings and output in one overlay_outcome. Three results are told apart: status 12 with both
 * settings untouched, status 0 with a warning and 0 for an unusable value, and status 0 with the
 * file's values. The last test calls is_plain_file_storage directly and gives accepted text to
 * cv::FileStorage in memory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "base/fatal_exit.h"
#include "grid/overlay_calibration.h"
#include "test_support.h"

using test_support::temp_dir;
using test_support::write_text;

namespace {

// The start value 1 for upscale differs from the 0 used for an absent or unusable key, so a test
// can see whether the reader wrote it. An offset of 0 cannot tell the two apart.
struct overlay_outcome {
    int status = 0;
    float upscale = 1.0f;
    int offset = 0;
    std::string out;
};

overlay_outcome read_overlay(const std::string& contents)
{
    temp_dir dir;
    const std::string path = dir.file("overlay_calibration.yaml");
    write_text(path, contents);
    overlay_outcome outcome;
    testing::internal::CaptureStdout();
    try {
        // The settings are passed by reference into outcome, so whatever they hold when an
        // exception is thrown is still there to check.
        read_overlay_calibration(path.c_str(), outcome.upscale, outcome.offset);
    } catch (const fatal_exit& e) {
        outcome.status = e.status;
    }
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

}  // namespace

// Files OpenCV's parsers would crash on, or that are no file storage at all,
// are refused before they reach OpenCV: status 12 and the reason.
TEST(OverlayCalibration, FilesThatAreNotAPlainFileStorageEndTheRunWithStatus12)
{
    // contents is a std::string so that one case can hold a NUL; its explicit length of 16 keeps
    // that byte from ending the text. Byte positions count from 0: the directive and its line end
    // fill bytes 0 to 9, so the tab is byte 10 and the NUL after "a: 1" is byte 14. The last case
    // has 10 + 65536 = 65546 bytes, just over the limit.
    struct refused_file {
        std::string contents;
        const char* reason;
    } cases[] = {
        {"<?xml n=", "expected <?xml version=\"1.0\"?> at the start"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage>\n<Settings><a>1</a>\n</opencv_storage>\n", "expected </Settings>"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><a x=\"1\">1</a></opencv_storage>\n", "expected '>' after <a"},
        {"%YAML:1.0\nSettings: [1, 2\n", "line 2: a value is a number, a word"},
        {"%YAML:1.0\nSize:\n  h: 480Offset\n", "line 3: a value is a number, a word"},
        {"%YAML:1.0\na: 1e\n", "line 2: a value is a number, a word"},
        {"%YAML:1.0\nSettings:\n  Overlay_Offset: 093\n", "line 3: a value is a number, a word"},
        {"%YAML 1.1\ne: 1E3\n", "line 2: number '1E3': an exponent 'E' needs a decimal point before it"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><e>1 -2E-3</e></opencv_storage>\n",
         "number '-2E-3': an exponent 'E' needs a decimal point"},
        {"%YAML:1.0\nSettings:\n  Overlay_Offset: 4294967297\n", "line 3: integer '4294967297' is out of the range of an int"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><e>-2147483649</e></opencv_storage>\n",
         "integer '-2147483649' is out of the range of an int"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage><a>12ab</a></opencv_storage>\n", "an element holds elements, numbers or words"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage>Ove</opencv_storage>", "<opencv_storage> holds elements, not words"},
        {"<?xml version=\"1.0\"?>\n<opencv_storage> 5 </opencv_storage>\n", "<opencv_storage> holds elements, not words"},
        {"%YAML:1.0\nSettings:\n", "the last key has neither a value nor a map"},
        {"%YAML:1.0\nSettings:\n  a: 1\n b: 2\n", "line 4: the indent matches no enclosing map"},
        {"%YAML:1.0\n  a: 1\n", "line 2: the indent matches no enclosing map"},
        {"%YAML:1.0\na: 1 b\n", "line 2: unexpected text after the value"},
        {"%YAML:1.0\na: x #: 3p\n", "line 2: unexpected text after the value (a word takes no comment)"},
        {"%YAML:1.0\na: \"x\\\"\n", "line 2: a value is a number, a word"},
        {std::string("%YAML:1.0\na: 1\0\n", 16), "byte 14 is not printable ASCII"},
        {"%YAML:1.0\n\ta: 1\n", "byte 10 is not printable ASCII"},
        {"%YAML:1.0\nS: \"\r\rw\"\n", "byte 14 is not printable ASCII or a line end"},
        {"Settings:\n  Overlay_Upscale: 1.5\n", "line 1: expected the directive %YAML:1.0"},
        {"", "the file is empty"},
        {"%YAML:1.0\n" + std::string(overlay_file_limit, '#'), "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        const overlay_outcome outcome = read_overlay(c.contents);
        EXPECT_EQ(outcome.status, 12) << c.contents;
        EXPECT_NE(outcome.out.find(std::string("point_grid: ERROR: overlay_calibration.yaml cannot be read (") +
                                   c.reason),
                  std::string::npos)
            << outcome.out;
        // A refused file must leave both settings at their start values.
        EXPECT_EQ(outcome.upscale, 1.0f);
        EXPECT_EQ(outcome.offset, 0);
    }
}

TEST(OverlayCalibration, YamlAndXmlFileStoragesGiveTheirSettings)
{
    // A file without Settings leaves the start values 1 and 0, but a Settings map that lacks
    // Overlay_Upscale gives 0, as the second case shows. The last two cases put the offset at the
    // ends of the int range, and 1.5E1 and .5e1 read as 15 and 5.
    struct read_file {
        const char* contents;
        float upscale;
        int offset;
    } cases[] = {
        {"%YAML:1.0\n---\n# calibration\nSettings:\n   Overlay_Upscale: 1.5 # scale\n\n   Overlay_Offset: 20\r\n", 1.5f, 20},
        {"%YAML 1.0\nCamera:\n  Name: \"left one\"\n  Size:\n    w: 640\nSettings:\n  Overlay_Offset: -7\n", 0.0f, -7},
        {"<?xml version=\"1.0\"?>\n<opencv_storage>\n<Settings>\n  <Overlay_Upscale>2.5</Overlay_Upscale>\n"
         "  <Overlay_Offset>3</Overlay_Offset></Settings>\n</opencv_storage>\n",
         2.5f, 3},
        {"<?xml version=\"1.0\"?>\n<opencv_storage></opencv_storage>\n", 1.0f, 0},
        {"%YAML:1.0\nSettings:\n  Overlay_Upscale: 1.5E1\n  Overlay_Offset: -2147483648\n", 15.0f, INT_MIN},
        {"%YAML:1.0\nSettings:\n  Overlay_Upscale: .5e1\n  Overlay_Offset: +2147483647\n", 5.0f, INT_MAX},
    };
    for (const auto& c : cases) {
        const overlay_outcome outcome = read_overlay(c.contents);
        EXPECT_EQ(outcome.status, 0) << c.contents << outcome.out;
        EXPECT_EQ(outcome.upscale, c.upscale) << c.contents;
        EXPECT_EQ(outcome.offset, c.offset) << c.contents;
    }
}

// Nothing uses the values: a key that holds no number warns and reads as absent.
TEST(OverlayCalibration, AValueThatIsNoNumberWarnsAndTheRunGoesOn)
{
    // One bad key does not spoil its neighbour: upscale falls to 0 while the offset is still read
    // as 4.
    const overlay_outcome text = read_overlay("%YAML:1.0\nSettings:\n  Overlay_Upscale: abc\n  Overlay_Offset: 4\n");
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.upscale, 0.0f);
    EXPECT_EQ(text.offset, 4);
    EXPECT_NE(text.out.find("WARNING: overlay_calibration.yaml: Settings/Overlay_Upscale is not a number, using 0\n"),
              std::string::npos)
        << text.out;

    // 1e300 fits a double but not a float, so it gets the out-of-range warning, not the one for
    // text.
    const overlay_outcome huge = read_overlay("%YAML:1.0\nSettings:\n  Overlay_Upscale: 1e300\n  Overlay_Offset: x\n");
    EXPECT_EQ(huge.status, 0);
    EXPECT_EQ(huge.upscale, 0.0f);
    EXPECT_EQ(huge.offset, 0);
    EXPECT_NE(huge.out.find("Settings/Overlay_Upscale is out of range, using 0\n"), std::string::npos) << huge.out;
    EXPECT_NE(huge.out.find("Settings/Overlay_Offset is not a number, using 0\n"), std::string::npos) << huge.out;

    // A single number and a list of numbers both count as no map. The settings then become 0 and
    // 0, unlike a file with no Settings at all, which keeps upscale at 1.
    for (const char* not_a_map : {"%YAML:1.0\nSettings: 5\n",
                                  "<?xml version=\"1.0\"?>\n<opencv_storage><Settings>1 2 3</Settings></opencv_storage>\n"}) {
        const overlay_outcome outcome = read_overlay(not_a_map);
        EXPECT_EQ(outcome.status, 0) << not_a_map << outcome.out;
        EXPECT_EQ(outcome.upscale, 0.0f);
        EXPECT_EQ(outcome.offset, 0);
        EXPECT_NE(outcome.out.find("WARNING: overlay_calibration.yaml: Settings is not a map, using 0 and 0\n"),
                  std::string::npos)
            << outcome.out;
    }

    // An offset no int holds is still refused.
    EXPECT_EQ(read_overlay("%YAML:1.0\nSettings:\n  Overlay_Offset: 1.0e12\n").status, 12);
}

// OpenCV as the reference: every number spelling the shape check lets through,
// in YAML and in XML, OpenCV reads without error and as the C library reads
// the same text (an integer exactly, a real as strtod gives it).
TEST(OverlayCalibration, EveryNumberTheShapeCheckAcceptsOpenCvReadsAsWritten)
{
    std::vector<std::string> spellings;
    // The loops form 3 * 8 * 4 * 9 = 864 combinations, less the 9 with no sign, digits or
    // fraction, which leaves 855. Many are malformed on purpose, such as a lone sign or an
    // exponent without digits, and are left for the shape check to sort out.
    for (const char* sign : {"", "+", "-"})
        for (const char* integer : {"", "0", "7", "00", "012", "2147483647", "2147483648", "4294967297"})
            for (const char* fraction : {"", ".", ".5", ".05"})
                for (const char* exponent : {"", "e3", "E3", "e+3", "E-3", "e", "E", "e999", "E999"})
                    if (*sign || *integer || *fraction)  // else a word (text) or nothing
                        spellings.push_back(std::string(sign) + integer + fraction + exponent);
    // Spellings the loops cannot form: the named values, the smallest int and its neighbour just
    // out of range, and a hexadecimal number.
    for (const char* special : {".nan", ".inf", "-.inf", "+.inf", "-2147483648", "-2147483649", "0x10"})
        spellings.push_back(special);

    int accepted = 0;
    for (const std::string& spelling : spellings) {
        for (const std::string& file :
             {"%YAML:1.0\nv: " + spelling + "\n",
              "<?xml version=\"1.0\"?>\n<opencv_storage><v>" + spelling + "</v></opencv_storage>\n"}) {
            std::string why;
            // A refused spelling is no failure here; this test judges only what gets through to
            // OpenCV.
            if (!is_plain_file_storage(file, why)) continue;
            // Counts files, not spellings: one accepted in both YAML and XML adds 2.
            ++accepted;
            SCOPED_TRACE(file);
            try {
                // MEMORY makes OpenCV take the first argument as the text itself and not as a file
                // name.
                const cv::FileStorage storage(file, cv::FileStorage::READ | cv::FileStorage::MEMORY);
                const cv::FileNode node = storage["v"];
                // A spelling with neither a point nor an exponent has to come back as an integer.
                // The named values begin with a point after any sign, so they fall to the branches
                // for reals.
                const bool integer = spelling.find_first_of(".eE") == std::string::npos;
                if (integer) {
                    ASSERT_TRUE(node.isInt());
                    // strtoll keeps 4294967297 whole, so a value OpenCV wrapped to 1 would differ.
                    // Base 10 reads 012 as 12, so an octal reading of 10 would fail as well.
                    EXPECT_EQ(int(node), std::strtoll(spelling.c_str(), nullptr, 10));
                } else if (spelling.find("nan") != std::string::npos) {
                    // NaN equals nothing, itself included, so it needs isnan and its own branch
                    // ahead of the comparisons.
                    EXPECT_TRUE(std::isnan(node.real()));
                } else if (spelling.find("inf") != std::string::npos) {
                    // Only a leading minus gives negative infinity; .inf and +.inf are both
                    // positive.
                    EXPECT_EQ(node.real(), spelling[0] == '-' ? -INFINITY : INFINITY);
                } else {
                    ASSERT_TRUE(node.isReal());
                    // Exact equality is meant, overflow included: strtod gives infinity for 7e999
                    // but 0 for 0e999.
                    EXPECT_EQ(node.real(), std::strtod(spelling.c_str(), nullptr));
                }
            } catch (const cv::Exception& e) {
                // Records the failure and goes on, so one run lists each spelling OpenCV throws
                // on. The assertions above instead end the test at the first wrong type.
                ADD_FAILURE() << "OpenCV refuses it: " << e.what();
            }
        }
    }
    // Without this, a shape check that refused everything would pass, as no spelling would ever be
    // compared. The 862 spellings in two formats make 1724 files.
    EXPECT_GT(accepted, 300);  // the table exercises the accepted spellings too
}
