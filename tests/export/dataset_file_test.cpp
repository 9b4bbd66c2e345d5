// The HDF5 dataset file (--dataset-format h5) against the dataset/ folder of
// the same recording, read with h5py alone (compare_dataset_file.py): every
// dtype within its bound, a killed run and a full disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <vector>

#include "export/h5_dataset.h"

#include "test_support.h"

using test_support::read_text;
using test_support::run_command;
using test_support::temp_dir;

namespace {

const std::string imager = ECHO_IMAGER_PATH;
const std::string simulator = ARRAY_SIMULATOR_PATH;
const std::string grid = test_support::source_path("config/grid_default.txt");
const std::string compare = "/usr/bin/python3 " + test_support::source_path("tests/export/compare_dataset_file.py");

bool have_h5py() { return run_command("/usr/bin/python3 -c 'import h5py, numpy'").status == 0; }

// Images recording `prefix` of dir into dir/<folder> with the extra options.
test_support::command_result image(const temp_dir& dir, const std::string& folder, const std::string& options,
                                   const std::string& prefix = "rec")
{
    return run_command("mkdir -p '" + dir.file(folder) + "' && cd '" + dir.file(folder) + "' && '" + imager +
                       "' -i ../" + prefix + " -t 2 -g '" + grid + "' " + options);
}

// The Blosc filter plugin keeps its buffers until the process ends, and HDF5
// unloads it before LeakSanitizer could name it for a suppression: a run
// with --dataset-filter lz4|zstd is checked for leaks by the other tests' runs.
const std::string without_leak_check = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 ";

int frames_in(const std::string& comparison)
{
    std::smatch m;
    return std::regex_search(comparison, m, std::regex("frames ([0-9]+)")) ? std::stoi(m[1]) : -1;
}

}  // namespace

// The writer's whole-volume quantisation against the rule the file states,
// computed in double: every tie of the 0.5 steps (to even), both ends of the
// range, values beyond it, NaN, and a count that is no multiple of a vector.
TEST(DatasetFile, Log8OfAVolumeRoundsEveryValueAsTheFileStates)
{
    std::vector<float> values{-1.0f, -0.0f, 0.0f, 1e-40f, 0.1f, 0.25f, 0.75f, 1.25f, 63.75f, 127.25f, 127.5f,
                              127.75f, 127.76f, 1e30f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (int k = -64; k < 130 * 64; ++k) values.push_back(float(k) / 64.0f);
    values.push_back(3.0f);
    std::vector<uint8_t> stored(values.size(), 77);
    const long long beyond = log8_of_volume(values.data(), values.size(), stored.data());
    long long expected_beyond = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        double q = 0.0;
        if (v > 0.0) {
            q = std::floor(2.0 * v + 0.5);
            if (q - 2.0 * v == 0.5 && std::fmod(q, 2.0) != 0.0) q -= 1.0;  // a tie: to even
            q = std::min(q, 255.0);
        }
        expected_beyond += v > 127.75 ? 1 : 0;
        ASSERT_EQ(int(stored[i]), int(q)) << "value " << values[i];
        EXPECT_EQ(stored[i], log8_of(values[i])) << "value " << values[i];
    }
    EXPECT_EQ(beyond, expected_beyond);
}

// Both hands, one leaving the grid: checked and unchecked labels differ.
TEST(DatasetFile, EveryDtypeHoldsTheFolderExportWithinItsBound)
{
    if (!have_h5py()) GTEST_SKIP() << "h5py is not installed (Debian: python3-h5py)";
    temp_dir dir;
    ASSERT_EQ(run_command("cd '" + dir.path().string() + "' && '" + simulator + "' -o rec -f 6 -H 3").status, 0);
    const auto folder = image(dir, "folder", "");
    ASSERT_EQ(folder.status, 0) << folder.output;
    for (const char* dtype : {"float32", "float16", "log8"}) {
        const std::string run = std::string("h5_") + dtype;
        const auto r = image(dir, run, std::string("--dataset-format h5 --dataset-dtype ") + dtype);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Dataset: 6 frames in dataset.h5\n"), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir.file(run + "/dataset"))) << "no folder beside the file";
        EXPECT_FALSE(std::filesystem::exists(dir.file(run + "/dataset.h5.part")));
        // The console's label totals are those of the folder's run.
        const auto totals = [](const std::string& out) { return out.substr(out.find("none, left, right, both")); };
        EXPECT_EQ(totals(r.output).substr(0, 200), totals(folder.output).substr(0, 200));
        const auto c = run_command(compare + " '" + dir.file(run + "/dataset.h5") + "' '" + dir.file("folder/dataset") + "'");
        EXPECT_EQ(c.status, 0) << dtype << ":\n" << c.output;
        EXPECT_EQ(frames_in(c.output), 6) << c.output;
        EXPECT_NE(c.output.find("complete 1"), std::string::npos) << c.output;
    }
    // log8 through the Blosc filter: the same volumes as deflate's, and the file names its plugin.
    for (const char* filter : {"lz4", "zstd"}) {
        const std::string run = std::string("log8_") + filter;
        const auto r = run_command("mkdir '" + dir.file(run) + "' && cd '" + dir.file(run) + "' && " +
                                   without_leak_check + "'" + imager + "' -i ../rec -t 2 -g '" + grid +
                                   "' --dataset-format h5 --dataset-dtype log8 --dataset-filter " + filter);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string file = dir.file(run + "/dataset.h5");
        const auto c = run_command(compare + " '" + file + "' '" + dir.file("folder/dataset") + "'");
        EXPECT_EQ(c.status, 0) << filter << ":\n" << c.output;
        EXPECT_EQ(frames_in(c.output), 6) << c.output;
        const auto same = run_command(
            "/usr/bin/python3 -c 'import sys, h5py, numpy; a, b = (h5py.File(p, \"r\") for p in sys.argv[1:]); "
            "v = a[\"volumes\"]; print(list(v._filters), a.attrs[\"filter\"], a.attrs[\"filter_plugin\"], "
            "numpy.array_equal(v[:], b[\"volumes\"][:]))' '" + file + "' '" + dir.file("h5_log8/dataset.h5") + "'");
        ASSERT_EQ(same.status, 0) << same.output;
        EXPECT_NE(same.output.find("['32001'] Blosc: "), std::string::npos) << same.output;
        EXPECT_NE(same.output.find("Debian: hdf5-filter-plugin-blosc-serial"), std::string::npos) << same.output;
        EXPECT_NE(same.output.find(" True\n"), std::string::npos) << same.output;
    }
}

TEST(DatasetFile, OptionsAreCheckedBeforeAnythingIsWritten)
{
    temp_dir dir;
    test_support::write_text(dir.file("grid.txt"), "0\n1\n-10\n-10\n-100\n40\n5\n4\n");
    const struct {
        std::string options;
        std::string message;
    } cases[] = {
        {"--dataset-dtype float16", "ERROR: --dataset-dtype belongs to the HDF5 dataset (--dataset-format h5)\n"},
        {"--dataset-format h5 --dataset-dtype int8", "ERROR: --dataset-dtype int8: expected float32, float16 or log8\n"},
        {"--dataset-format hdf5", "ERROR: --dataset-format hdf5: expected folder (dataset/, the default) or h5"},
        {"--dataset-format", "ERROR: --dataset-format : expected folder"},
        {"--dataset-format h5 --dataset-dtype log8 --dataset-filter gzip",
         "ERROR: --dataset-filter gzip: expected deflate (the default), lz4 or zstd\n"},
        {"--dataset-format h5 --dataset-filter lz4",
         "ERROR: --dataset-filter belongs to the log8 dataset file (--dataset-format h5 --dataset-dtype log8)\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_command("cd '" + dir.path().string() + "' && '" + imager + "' -g grid.txt " + c.options);
        EXPECT_EQ(r.status, 255) << c.options << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.options << "\n" << r.output;
        EXPECT_EQ(r.output.find("Using"), std::string::npos) << c.options;
    }
    // A recording the imager refuses leaves no file, and an earlier run's file as it was.
    test_support::write_text(dir.file("dataset.h5"), "an earlier run's file");
    test_support::write_text(dir.file("array_data.raw"), test_support::header_bytes(2, 100, 3, 0));
    const auto refused = run_command("cd '" + dir.path().string() + "' && '" + imager + "' -g grid.txt --dataset-format h5");
    EXPECT_EQ(refused.status, 10) << refused.output;
    EXPECT_EQ(read_text(dir.file("dataset.h5")), "an earlier run's file");
    EXPECT_FALSE(std::filesystem::exists(dir.file("dataset.h5.part")));
}

// A filter whose plugin the HDF5 library does not find: the run is refused
// with the package to install, and no file is left.
TEST(DatasetFile, AFilterWithoutItsPluginRefusesTheRunAndNamesThePackage)
{
    temp_dir dir;
    ASSERT_EQ(run_command("cd '" + dir.path().string() + "' && '" + simulator + "' -o rec -f 2").status, 0);
    std::filesystem::create_directory(dir.file("no_plugins"));
    const auto r = run_command("mkdir '" + dir.file("run") + "' && cd '" + dir.file("run") + "' && " +
                               without_leak_check + "'" + imager + "' -i ../rec -t 2 -g '" + grid +
                               "' --dataset-format h5 --dataset-dtype log8 --dataset-filter zstd");
    ASSERT_EQ(r.status, 0) << "with the plugin installed (tools/install_dependencies.sh)\n" << r.output;
    const auto refused = run_command("mkdir '" + dir.file("bare") + "' && cd '" + dir.file("bare") +
                                     "' && HDF5_PLUGIN_PATH='" + dir.file("no_plugins") + "' '" + imager +
                                     "' -i ../rec -t 2 -g '" + grid +
                                     "' --dataset-format h5 --dataset-dtype log8 --dataset-filter zstd");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("--dataset-filter zstd: the HDF5 library finds no Blosc filter plugin"),
              std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("Debian: hdf5-filter-plugin-blosc-serial"), std::string::npos) << refused.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("bare/dataset.h5")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("bare/dataset.h5.part")));
}

// SIGKILL in the middle of the run: the .part file opens and holds the frames
// of the last flush (at most about a second before the kill) with their labels.
TEST(DatasetFile, KilledRunLeavesAReadableFileWithTheFlushedFrames)
{
    if (!have_h5py()) GTEST_SKIP() << "h5py is not installed (Debian: python3-h5py)";
    temp_dir dir;
    ASSERT_EQ(run_command("cd '" + dir.path().string() + "' && '" + simulator + "' -o rec -f 400 -H 1").status, 0);
    for (const char* dtype : {"float32", "log8"}) {
        const std::string run = std::string("killed_") + dtype;
        // Killed 2 s after `before` frames were exported (at least 20, at most 2 minutes' wait); the
        // output file is made first, so that the wait never reads it before the imager has it.
        const auto r = run_command(
            "mkdir '" + dir.file(run) + "' && cd '" + dir.file(run) + "' && : >imager.out && ('" + imager + "' -i ../rec -t 1 -g '" + grid +
            "' --dataset-format h5 --dataset-dtype " + dtype +
            " > imager.out 2>&1 & P=$!; n=0; while [ $(grep -c 'data sets processed' imager.out) -lt 20 ] && "
            "[ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done; echo before $(grep -c 'data sets processed' imager.out); "
            "sleep 2; kill -KILL $P; wait $P; echo status $?)");
        ASSERT_NE(r.output.find("status 137"), std::string::npos) << "the run ended before the kill:\n" << r.output
                                                                   << read_text(dir.file(run + "/imager.out"));
        EXPECT_FALSE(std::filesystem::exists(dir.file(run + "/dataset.h5")));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, std::regex("before ([0-9]+)"))) << r.output;
        const int before = std::stoi(m[1]);
        ASSERT_GE(before, 20) << read_text(dir.file(run + "/imager.out"));
        // The folder export of the same frames is the reference.
        if (!std::filesystem::exists(dir.file("folder/dataset"))) {
            const auto folder = image(dir, "folder", "");
            ASSERT_EQ(folder.status, 0) << folder.output;
        }
        const auto c = run_command(compare + " '" + dir.file(run + "/dataset.h5.part") + "' '" +
                                   dir.file("folder/dataset") + "' --partial");
        EXPECT_EQ(c.status, 0) << dtype << ":\n" << c.output;
        EXPECT_NE(c.output.find("complete 0"), std::string::npos) << c.output;
        // Flushed every second: the frames exported 2 s before the kill are all in the file.
        EXPECT_GE(frames_in(c.output), before) << c.output;
    }
}

// A full disk (a small file system of the test's own, or a file size limit):
// the run stops writing before the disk is full, says so, keeps the frames
// written with their labels under the .part name and ends with status 10.
TEST(DatasetFile, FullDiskKeepsTheFramesWrittenAndSaysSo)
{
    if (!have_h5py()) GTEST_SKIP() << "h5py is not installed (Debian: python3-h5py)";
    temp_dir dir;
    ASSERT_EQ(run_command("cd '" + dir.path().string() + "' && '" + simulator + "' -o rec -f 20 -H 1").status, 0);
    const auto folder = image(dir, "folder", "");
    ASSERT_EQ(folder.status, 0) << folder.output;
    const std::string command = "'" + imager + "' -i ../rec -t 2 -g '" + grid + "' --dataset-format h5 > imager.out 2>&1; echo status $?";
    struct full_disk {
        const char* name;
        std::string script;  // runs `command` in dir/<name> with the limit
        const char* message;
    };
    std::vector<full_disk> cases = {
        {"file_size_limit",
         "cd file_size_limit && bash -c \"trap '' XFSZ; ulimit -f 8192; " + std::regex_replace(command, std::regex("\\$"), "\\$") + "\"",
         "the file size limit (8192 KiB) is reached"},
    };
    const bool mounts = geteuid() == 0 && run_command("unshare -m true").status == 0;
    if (mounts)
        cases.push_back({"small_file_system",
                         "unshare -m sh -c 'mount -t tmpfs -o size=8m none small_file_system && cd small_file_system && " +
                             std::regex_replace(command, std::regex("'"), "\"") +
                             " && cp imager.out dataset.h5.part ../small_copy/ 2>/dev/null; ls ../small_copy'",
                         "the disk is full"});
    for (const full_disk& c : cases) {
        std::filesystem::create_directory(dir.file(c.name));
        std::filesystem::create_directory(dir.file("small_copy"));
        const auto r = run_command("cd '" + dir.path().string() + "' && " + c.script);
        const std::string at = std::string(c.name) == "small_file_system" ? "small_copy" : c.name;
        const std::string out = read_text(dir.file(at + "/imager.out"));
        EXPECT_NE(r.output.find("status 10"), std::string::npos) << c.name << ":\n" << r.output << out;
        EXPECT_NE(out.find("ERROR: dataset.h5 not written: " + std::string(c.message)), std::string::npos) << out;
        EXPECT_NE(out.find("dataset.h5.part keeps the first"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(c.name) + "/dataset.h5")));
        const auto check = run_command(compare + " '" + dir.file(at + "/dataset.h5.part") + "' '" +
                                       dir.file("folder/dataset") + "' --partial");
        EXPECT_EQ(check.status, 0) << c.name << ":\n" << check.output;
        EXPECT_GE(frames_in(check.output), 2) << check.output;
        EXPECT_LT(frames_in(check.output), 20) << check.output;
    }
    if (!mounts) GTEST_SKIP() << "the small file system needs root and mount namespaces (unshare -m); "
                                 "the file size limit was tested";
}
