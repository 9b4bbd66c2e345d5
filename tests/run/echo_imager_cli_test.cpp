// Runs the built echo_imager in a scratch directory and checks its exit
// status and output for the set-up's cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "non_finite_geometry.h"
#include "test_support.h"

using test_support::count_of;
using test_support::run_command;
using test_support::temp_dir;
using test_support::write_text;

namespace {

// Drives the echo_imager program from outside, through shell commands, so what is tested is what a
// user sees: exit status, the two output streams and the files left behind. The table of cases
// feeds one parameterised test that builds a fresh folder, runs a single command and searches its
// merged output. The separate tests below it cover what a table row cannot express, such as
// separated streams, several runs side by side, or a copied program. Most runs have no recording
// or one of zero frames, so they exercise start-up without imaging anything.
const char* const default_grid =
    "0 # distance_type\n1 # use_log\n-130 # x_min\n-130 # z_min\n-100 # y_start\n600 # y_range\n"
    "5 # xz_step\n4 # y_step\n";
// A small grid keeps every run quick.
const char* const small_grid = "0\n1\n-10\n-10\n-100\n40\n5\n4\n";

// One row of the table, filled by position, so the order of the fields matters. Texts are looked
// for independently of each other: their order in the output is not checked.
struct cli_case {
    // Becomes the test's name through the function at the end of the table, so it must be unique
    // and hold only letters, digits or underscores, as GoogleTest demands.
    const char* name;
    // Pasted unquoted into a shell command, so the shell splits it into options. File names in it
    // are relative to the scratch directory.
    std::string arguments;
    int status;
    std::vector<std::string> expected;      // substrings of the output
    std::vector<std::string> unexpected;    // must not appear
    // Last and defaulted, so that a row can leave it out. Without a recording, a run whose options
    // are all accepted ends at opening array_data.raw with status 10.
    bool write_recording = false;           // array_data.raw with a 0-frame header
};

// The usage line names the program by the path it was started with, so this matches only runs
// started through ECHO_IMAGER_PATH. It stops after the first option so that the exact help test
// can append the rest.
std::string help_first_line() { return std::string("Usage: ") + ECHO_IMAGER_PATH + " [-i file_name_prefix"; }

class EchoImagerCommandLine : public testing::TestWithParam<cli_case> {};

TEST_P(EchoImagerCommandLine, StatusAndOutput)
{
    const cli_case& c = GetParam();
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    write_text(dir.file("default_grid.txt"), default_grid);
    // Differs from small_grid only in its first value, the distance type, so the refusal can come
    // from nothing else.
    write_text(dir.file("bad_type.txt"), "2\n1\n-10\n-10\n-100\n40\n5\n4\n");
    // Letters where the row's integer belongs: the conversion throws, and the case looks for
    // "stoi" in the output with status 1.
    write_text(dir.file("bad_row.csv"), "LEAP;abc;1;2;3\n");
    // One SP row and neither MIC nor LEAP: a single known row is enough to keep the "holds no MIC,
    // SP or LEAP row" warning away.
    write_text(dir.file("speaker_only.csv"), "kind;number;x;y;z\nSP;1;0;-3;10\n");
    // The arguments are word size, words per frame, frame count and start offset. With a count of
    // 0 the header alone is a complete recording, and the run ends with status 0.
    if (c.write_recording) write_text(dir.file("array_data.raw"), test_support::header_bytes(4, 100, 0, 0));
    // Opening a folder for reading can succeed on Linux and fail only at the first read, so a
    // folder given as the grid needs a case apart from a missing file.
    std::filesystem::create_directory(dir.file("grid_folder"));

    // Headless, as on a server: no case may open a window.
    auto r = run_command("cd " + dir.path().string() + " && env -u DISPLAY -u WAYLAND_DISPLAY " + ECHO_IMAGER_PATH +
                         " " + c.arguments);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& text : c.expected) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n---\n" << r.output;
    for (const auto& text : c.unexpected) EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n---\n" << r.output;
}

// One character over the limit of 246, so the case sits exactly on the boundary.
const std::string long_prefix(247, 'p');

// The status tells how far a run came: 255 for refused options, help or a missing display, 11 for
// a grid file that cannot be read, 111 for an unsupported distance type, 1 for a malformed
// geometry row, 10 for a recording that cannot be opened. Many rows therefore expect 10 as the
// sign that their options were accepted, and the unwanted texts show that a refused run stopped
// before the later stage.
INSTANTIATE_TEST_SUITE_P(
    SetUp, EchoImagerCommandLine,
    testing::Values(
        cli_case{"NoOptions", "", 255,
                 {help_first_line(), "  -h          \t\t\t\t- this Help\nERROR: -g grid_config_file is required\n"},
                 {"Using"}},
        cli_case{"GridMissing", "-t 2 -i rec", 255,
                 {help_first_line(), "- this Help\nERROR: -g grid_config_file is required\n"}, {"Using"}},
        cli_case{"UnknownOptionWithoutGrid", "-x", 255, {help_first_line()}, {"is required"}},
        cli_case{"HelpOption", "-h -g grid.txt", 255, {help_first_line()}, {"Using"}},
        cli_case{"LongHelpOptionIsHelp", "-g grid.txt --help", 255, {help_first_line()},
                 {"Using", "unrecognized", "invalid option", "ERROR"}},
        cli_case{"LongHelpAfterDoubleDashIsNoOption", "-g grid.txt -- --help", 10, {"Using 1 threads"},
                 {"Usage:"}},
        cli_case{"UnknownOption", "-x -g grid.txt", 255, {help_first_line()}, {"Using"}},
        cli_case{"NegativeVerbosity", "-v -1 -g grid.txt", 255, {help_first_line()}, {"Using"}},
        cli_case{"MissingGridFile", "-g missing.txt", 11, {"ERROR: Can't open file missing.txt\n"}, {"Opening files"}},
        cli_case{"GridFileIsAFolder", "-g grid_folder", 11,
                 {"ERROR: grid_folder is a folder, not a grid configuration file\n"}, {"ends before", "Opening files"}},
        cli_case{"UnsupportedDistanceType", "-g bad_type.txt", 111,
                 {"point_grid: ERROR: distance type 2 not supported, exiting ...\n"}, {"Opening files"}},
        cli_case{"MissingRawFile", "-g grid.txt", 10,
                 {"Using 1 threads \n", "INFO: 40kHz Bandpass is off\n",
                  "Opening files array_leap.txt and array_data.raw\r\n",
                  "I/O Error: Opening file array_data.raw\n"},
                 {"WARNING: Can't find"}},
        cli_case{"PrefixGivenTwiceLastWins", "-i first -i second -g grid.txt", 10,
                 {"Filename prefix: first\n", "Filename prefix: second\n",
                  "Opening files second_leap.txt and second_data.raw\r\n"}, {}},
        cli_case{"ViewForcesOneWorkerAndNeedsADisplay", "-t 8 -v 2 -g grid.txt", 255,
                 {"WARNING: Only one thread is supported if visualization is turned on, falling back to 1 "
                  "thread\n",
                  "Using 1 threads \n",
                  "ERROR: the 3D view (-v 2) needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set; use "
                  "-v 0 or a virtual display (xvfb-run)\n"},
                 {"I/O Error"}},
        cli_case{"ZeroWorkersRaisedToOne", "-t 0 -g grid.txt", 10,
                 {"Using 0 threads \n", "WARNING: 0 threads cannot process frames, using 1 thread\n"}, {}},
        cli_case{"NonNumericWorkersReadAsZero", "-t x3 -g grid.txt", 10, {"Using 0 threads \n"}, {}},
        cli_case{"LongPrefixRefused", "-i " + long_prefix + " -g grid.txt", 255,
                 {"ERROR: the file name prefix is 247 characters long, at most 246 are supported\n"},
                 {"Using"}},
        cli_case{"GeometryFileMissing", "-m nothere.csv -g grid.txt", 10,
                 {"Reading nothere.csv file with array parameters\n", "Could not open the file\n",
                  "WARNING: geometry file nothere.csv cannot be read: the built-in geometry is used\n"}, {}},
        cli_case{"GridFileGivenAsGeometryIsNamed", "-m grid.txt -g grid.txt", 10,
                 {"Reading grid.txt file with array parameters\n",
                  "WARNING: geometry file grid.txt holds no MIC, SP or LEAP row: the built-in geometry is "
                  "used\n"},
                 {"Could not open the file"}},
        cli_case{"GeometryFileWithRowsIsNotWarnedAbout", "-m speaker_only.csv -g grid.txt", 10,
                 {"Reading speaker_only.csv file with array parameters\n"}, {"WARNING: geometry file"}},
        cli_case{"GeometryNumberNotAnInteger", "-m bad_row.csv -g grid.txt", 1, {"stoi"}, {"Opening files"}},
        cli_case{"EmptyRecordingEndsWithZeroOfZero", "-g grid.txt", 0,
                 {"WARNING: Can't find file array_leap.txt ... skipping leap data processing\n",
                  "Exiting, 0 / 0 data sets processed, 100 %\r\n"}, {"Actual norm_max", "nan"}, true}),
    [](const testing::TestParamInfo<cli_case>& info) { return std::string(info.param.name); });

TEST(EchoImagerSetUp, BandpassLineIsPrintedOncePerWorker)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    auto r = run_command("cd " + dir.path().string() + " && " + ECHO_IMAGER_PATH + " -b -t 3 -g grid.txt");
    // The program caps -t at the number of hardware threads, so the expected count follows the
    // machine: with 2 threads, -t 3 gives 2 workers and 2 lines, with 8 it gives 3.
    int workers = std::min(3, int(std::thread::hardware_concurrency()));
    EXPECT_EQ(count_of(r.output, "INFO: Using 40kHz Bandpass\n"), workers) << r.output;
    EXPECT_EQ(count_of(r.output, "Horizontal view: "), workers);
}

// A video needs the preview: without it the run says so on standard error
// (not mixed into the progress lines) and goes on.
TEST(EchoImagerSetUp, VideoWithoutPreviewIsNamedOnStandardError)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    write_text(dir.file("array_data.raw"), test_support::header_bytes(4, 100, 0, 0));
    // Leaving out -v and giving -v 0 must behave alike. Both passes share the folder, and the
    // shell's > empties out.txt and err.txt before the second.
    for (const char* verbosity : {"", "-v 0"}) {
        // The parentheses make the redirections apply to the program itself, so each stream lands
        // in its own file before run_command merges them.
        auto r = run_command("cd " + dir.path().string() + " && (env -u DISPLAY " + ECHO_IMAGER_PATH + " " + verbosity +
                             " -o x.avi -g grid.txt > out.txt 2> err.txt)");
        EXPECT_EQ(r.status, 0) << r.output;
        // Compared whole, so any further line on standard error fails the test too.
        EXPECT_EQ(test_support::read_text(dir.file("err.txt")),
                  "WARNING: -o x.avi: no video is written without the preview (-v 1 or -v 2)\n");
        EXPECT_EQ(test_support::read_text(dir.file("out.txt")).find("no video"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.avi")));
    }
}

TEST(EchoImagerSetUp, MissingRawFileStillWritesTheOpenCvVersionFile)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    auto r = run_command("cd " + dir.path().string() + " && " + ECHO_IMAGER_PATH + " -g grid.txt");
    EXPECT_EQ(r.status, 10);
    std::string version = test_support::read_text(dir.file("opencv_version.txt"));
    // rfind with position 0 can match only at the start, which makes this a "begins with" check.
    EXPECT_EQ(version.rfind("OpenCV version : 4.", 0), 0u) << version;
    EXPECT_NE(version.find("\nOpenCV build info : "), std::string::npos);
}

// A coordinate that is no finite number would become a delay no integer holds:
// the row is refused before any grid is built, with the status of a malformed
// geometry file. All runs at once: each pays OpenCV's start-up.
TEST(EchoImagerSetUp, NonFiniteGeometryIsRefusedOnItsRow)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    std::string script;
    const std::size_t count = std::size(non_finite_geometry::rows);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "bad" + std::to_string(i);
        write_text(dir.file(name + ".csv"), non_finite_geometry::file_with(non_finite_geometry::rows[i]));
        // Each run gets its own subshell in the background and leaves its output and exit status
        // in files named after its row, because a background job's status would otherwise be lost.
        script += "( " + std::string(ECHO_IMAGER_PATH) + " -m " + name + ".csv -g grid.txt >" + name +
                  ".out 2>&1; echo $? >" + name + ".status ) &\n";
    }
    write_text(dir.file("runs.sh"), script + "wait\n");
    // A plain wait returns 0 whatever the jobs returned, so this shows only that the script ran
    // through. The status of each run is read from its file below.
    ASSERT_EQ(run_command("cd " + dir.path().string() + " && env -u DISPLAY sh runs.sh").status, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const non_finite_geometry::bad_row& c = non_finite_geometry::rows[i];
        const std::string name = "bad" + std::to_string(i);
        // The runs are checked in a loop, so a failure has to name the row it belongs to.
        SCOPED_TRACE(c.row);
        const std::string out = test_support::read_text(dir.file(name + ".out"));
        // The newline comes from echo.
        EXPECT_EQ(test_support::read_text(dir.file(name + ".status")), "1\n");
        EXPECT_NE(out.find("ERROR: " + name + ".csv, " + c.message + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Opening files"), std::string::npos) << out;
    }
}

TEST(EchoImagerSetUp, HelpTextIsExactlyNineLines)
{
    auto r = run_command(std::string(ECHO_IMAGER_PATH) + " -h");
    // The usage line plus eight option lines. The comparison is exact, so the mix of tabs and
    // spaces counts, and a new option must be added here as well.
    std::string expected = help_first_line() +
        " -v verbosity_level -g grid_config_file -o video_file_name -t threads -m mic_array_CSV_file -h]\n"
        "  -i file_name_prefix \t\t- filename prefix for input RAW array data and leap data (default value:\"array\"\n"
        "  -v verbosity_level\t\t- set verbosity level, 0 - nothing, 1 - 2d preview, 2 - 3d visualization (stops every iteration)\n"
        "  -g grid_config_file\t\t- file with beamformer grid configuration\n"
        "  -o video_file_name\t\t- output video to filename\n"
        "  -t threads        \t\t- use specified number of threads to process data\n"
        "  -m mic_array.csv   \t\t- CSV file with mic coordinates\n"
        "  -b                        - activate narrow bandpass filter to filter out 40kHz only, if not used bandpass 35-45kHz is used\n"
        "  -h          \t\t\t\t- this Help\n";
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(r.status, 255);
}

// A headless run needs no display module; a preview without it ends with
// the status of a preview that cannot be shown, saying why.
TEST(EchoImagerSetUp, DisplayModuleIsLoadedOnlyForWindows)
{
    temp_dir dir;
    write_text(dir.file("grid.txt"), small_grid);
    // Zero frames let the headless run finish with status 0, so the only thing left to separate
    // the two runs is the verbosity.
    write_text(dir.file("array_data.raw"), test_support::header_bytes(4, 100, 0, 0));
    // The program alone, without the module beside it.
    const std::string copy = dir.file("echo_imager");
    ASSERT_EQ(run_command(std::string("cp ") + ECHO_IMAGER_PATH + " " + copy).status, 0);
    const std::string cd = "cd " + dir.path().string() + " && ";
    const auto headless = run_command(cd + copy + " -g grid.txt -v 0");
    EXPECT_EQ(headless.status, 0) << headless.output;
    const auto preview = run_command(cd + copy + " -g grid.txt -v 1");
    EXPECT_EQ(preview.status, 255) << preview.output;
    EXPECT_NE(preview.output.find("ERROR: the preview (-v 1) needs the display module, which cannot be loaded: "),
              std::string::npos)
        << preview.output;
    // The reason after the message must name the module file, so that a user knows what is absent.
    EXPECT_NE(preview.output.find("echo_imager_display.so"), std::string::npos) << preview.output;
    // The program's start loads no window toolkit.
    const auto libraries = run_command("ldd " + copy);
    for (const char* library : {"highgui", "videoio", "viz", "vtk", "gtk", "Qt"})
        EXPECT_EQ(libraries.output.find(library), std::string::npos) << library << "\n" << libraries.output;
}

}  // namespace
