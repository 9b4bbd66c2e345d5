/*
 * Runs the dataset exporter on a small grid with known values and checks what it leaves on disk,
 * prints and counts. Each test of the fixture starts in its own temporary working directory,
 * because the exporter writes to the relative path "dataset", with a volume whose planes encode
 * their own indices. Tests fill a hand record, export one or more frames through it, and read the
 * folder back. Label lines stay in stream buffers, so the label files have to be closed, or the
 * record destroyed, before their text is read. The working directory and the captured output
 * streams belong to the whole process, so every test must hand them back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fatal_exit.h"
#include "grid/geometry.h"
#include "grid/grid_config.h"
#include "export/leap_frame_data.h"
#include "grid/frame_volume.h"
#include "grid/point_grid.h"

namespace fs = std::filesystem;

namespace {

// Small grid: 5 x 5 rays through the near plane y = -100 mm (x and z from
// -10 to 10 mm in 5 mm steps), 4 depths 4 mm apart.
constexpr int nx = 5, ny = 4, nz = 5;
// These constants feed both the grid configuration in SetUp and the inverse mapping in place(), so
// the two cannot drift apart.
constexpr float x_min = -10.0f, z_min = -10.0f, xz_step = 5.0f;
constexpr float y_start = -100.0f, y_step = 4.0f;

// Values the planes are filled with; they name their own (ix, iy, iz).
float lin_value(int ix, int iy, int iz) { return float(1 + iy + 100 * ix + 10000 * iz); }
// Negative where lin_value is positive, so swapped volumes show at once: (2, 1, 3) gives 30202 and
// -30201.5. On this grid both stay small enough for a float to hold exactly, which lets the tests
// compare with EXPECT_EQ.
float logc_value(int ix, int iy, int iz) { return -0.5f - float(iy + 100 * ix + 10000 * iz); }

// Fractional position in grid steps: ix 1.5 lies midway between rays 1 and 2. Doubles keep the
// rounding of the expected values below that of the float positions.
struct grid_index {
    double ix, iy, iz;
};

// Tracker-frame position (mm) of the grid point with fractional indices: the
// point lies on the ray through the near-plane point of (ix, iz), scaled by
// 1 + iy |y_step / y_start|; the tracker sees array (x, y, z) as (x, -y, -z).
// A NaN index stands for the tracker's origin, whose indices are not finite.
void place(float out[3], grid_index g)
{
    // Only ix is looked at, so a NaN in iy or iz alone would not select the origin.
    if (std::isnan(g.ix)) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    // Example: (1.5, 2.25, 3) has scale 1 + 2.25 * 0.04 = 1.09, and the tracker position becomes
    // (-2.725, 109, -5.45).
    const double scale = 1.0 + g.iy * std::fabs(double(y_step) / double(y_start));
    out[0] = float((x_min + g.ix * xz_step) * scale);
    out[1] = float(-(y_start * scale));
    out[2] = float(-((z_min + g.iz * xz_step) * scale));
}

// Returns the bytes unchanged; a file that cannot be opened gives an empty string, so the caller's
// comparison fails instead of this function.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newline that ends the last line adds no empty entry, so the size of the result is the number
// of label lines.
std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Bytes after the last whole float are dropped by the division, so a file cut inside a value shows
// only as a shorter vector or in a separate size check.
std::vector<float> read_floats(const fs::path& path)
{
    const std::string bytes = read_text(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// A set, because directory order is unspecified. Subfolders appear by name without being entered,
// and a folder that does not exist throws.
std::set<std::string> folder_entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Gives each test an empty working directory and a filled volume, and removes the directory
// afterwards whatever permissions the test left on it.
class DatasetExport : public testing::Test {
protected:
    fs::path old_cwd;
    fs::path work_dir;
    mic_array mics;
    speaker_array speakers;
    std::unique_ptr<frame_volume> volume_;  // of the test's grid, made in SetUp

    void SetUp() override
    {
        // Must be read before the chdir below; it is an absolute path, so TearDown can return even
        // if a test has deleted its current directory.
        old_cwd = fs::current_path();
        // mkdtemp replaces the six X characters in place, so the string has to be writable and
        // holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "dataset_export_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_dir = pattern;
        ASSERT_EQ(chdir(work_dir.c_str()), 0);

        gridConfig config;
        config.distance_type = 0;
        config.use_log = true;
        config.x_min = x_min;
        config.z_min = z_min;
        config.xz_step = xz_step;
        config.y_start = y_start;
        // 16 mm in steps of 4 mm give the 4 depths of ny, which the assertions below confirm.
        config.y_range = 16.0f;
        config.y_step = y_step;
        // init reports its field of view, and the missing overlay file.
        testing::internal::CaptureStdout();
        // Both captures are ended before SetUp returns, since gtest allows one capture per stream
        // at a time and the tests start their own.
        testing::internal::CaptureStderr();
        point_grid built;
        built.init(mics, speakers, config);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // fill_planes and the expected file sizes use nx, ny and nz, so a grid of another shape
        // has to stop here, before anything is written into the planes.
        ASSERT_EQ(built.x_steps, nx);
        ASSERT_EQ(built.y_steps, ny);
        ASSERT_EQ(built.z_steps, nz);
        // From here on the grid is shared and constant; built has been moved from and must not be
        // used again.
        volume_ = std::make_unique<frame_volume>(std::make_shared<const point_grid>(std::move(built)));
        fill_planes();
    }

    void TearDown() override
    {
        // The directory is left before it is deleted; a failure here returns early and leaves the
        // temporary folder in place.
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        std::error_code ignored;
        // A test may have taken away the write permission, without which remove_all could not
        // delete the entries. This reaches work_dir itself, not folders inside it, so a test that
        // locks a subfolder has to unlock it.
        fs::permissions(work_dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(work_dir, ignored);
    }

    frame_volume& volume() { return *volume_; }
    const point_grid& grid() { return volume_->grid(); }

    void fill_planes()
    {
        for (int iz = 0; iz < nz; ++iz)
            for (int ix = 0; ix < nx; ++ix)
                for (int iy = 0; iy < ny; ++iy) {
                    // Rays are numbered with ix fastest: ix 3, iz 2 is ray 3 + 2 * 5 = 13, and iy
                    // runs along the ray.
                    volume().env_lin(ix + iz * nx)[iy] = lin_value(ix, iy, iz);
                    volume().env_logc(ix + iz * nx)[iy] = logc_value(ix, iy, iz);
                }
    }

    // One export; returns what it printed on standard output.
    std::string export_frame(leap_frame_data& d)
    {
        testing::internal::CaptureStdout();
        try {
            d.export_data_to_classes(volume());
        } catch (...) {
            // The capture has to end on this path too, or the next CaptureStdout would abort the
            // test program. The text is lost, so tests that need the output of a failing export
            // capture it themselves.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
};

// Root ignores permission bits, so tests that provoke a failure with them have to be skipped.
bool running_as_root() { return geteuid() == 0; }

// Class 0 followed by twelve literal "0.0" fields, the line expected for a frame without hands.
const char* const class0_line =
    "data0.raw, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0";

}  // namespace

TEST_F(DatasetExport, FirstExportWritesShapeVolumesLabelsAndTotals)
{
    leap_frame_data d;
    const std::string out = export_frame(d);
    // The removal message is expected even though no dataset folder existed before this export.
    EXPECT_EQ(out,
              "Folder removed successfully.\n"
              "none, left, right, both           : 1, 0, 0, 0\n"
              "none, left, right, both (no check): 1, 0, 0, 0\n");
    EXPECT_EQ(d.export_count, 1);
    EXPECT_EQ(read_text("dataset/data_info.txt"), "5\n4\n5\n");
    // Without closing, the lines could still be in the stream buffers and the files would read as
    // empty.
    d.close_label_files();
    EXPECT_EQ(read_text("dataset/train_output.txt"), std::string(class0_line) + "\n");
    EXPECT_EQ(read_text("dataset/train_output_no_check.txt"), std::string(class0_line) + "\n");
    EXPECT_EQ(folder_entries("dataset"),
              (std::set<std::string>{"data_info.txt", "grid_config.txt", "train_output.txt",
                                     "train_output_no_check.txt", "data0.raw", "logc_data0.raw"}));
}

// Beside the shape, the folder carries the grid the volumes were imaged on, as
// a grid file that reads back to the grid's configuration.
TEST_F(DatasetExport, FirstExportWritesTheGridAsAGridFile)
{
    leap_frame_data d;
    export_frame(d);
    d.close_label_files();
    gridConfig read;
    read.fromFile("dataset/grid_config.txt");
    EXPECT_EQ(read.distance_type, grid().distance_type);
    EXPECT_EQ(read.use_log, grid().use_log);
    // Exact comparisons: the text form of the grid file has to bring back the same floats, not
    // merely close ones.
    EXPECT_EQ(read.x_min, x_min);
    EXPECT_EQ(read.z_min, z_min);
    EXPECT_EQ(read.xz_step, xz_step);
    EXPECT_EQ(read.y_start, y_start);
    EXPECT_EQ(read.y_step, y_step);
    EXPECT_EQ(read.y_range, grid().y_range);
}

TEST_F(DatasetExport, VolumesAreRaysOfDepthsWithIzOutermostThenIx)
{
    leap_frame_data d;
    export_frame(d);
    for (const char* name : {"dataset/data0.raw", "dataset/logc_data0.raw"})
        EXPECT_EQ(fs::file_size(name), std::uintmax_t(4 * nx * ny * nz)) << name;

    const std::vector<float> lin = read_floats("dataset/data0.raw");
    const std::vector<float> logc = read_floats("dataset/logc_data0.raw");
    ASSERT_EQ(lin.size(), std::size_t(nx * ny * nz));
    ASSERT_EQ(logc.size(), lin.size());
    // k follows the file order, k = iy + 4 * (ix + 5 * iz). For ix 2, iy 3, iz 1 it is 31, where
    // the linear volume must hold 10204.
    std::size_t k = 0;
    for (int iz = 0; iz < nz; ++iz)
        for (int ix = 0; ix < nx; ++ix)
            for (int iy = 0; iy < ny; ++iy, ++k) {
                EXPECT_EQ(lin[k], lin_value(ix, iy, iz)) << ix << " " << iy << " " << iz;
                EXPECT_EQ(logc[k], logc_value(ix, iy, iz)) << ix << " " << iy << " " << iz;
            }

    // Machine byte order; the first value is 1.0f.
    const std::string bytes = read_text("dataset/data0.raw");
    // 1.0f has the bit pattern 0x3f800000, stored lowest byte first. The explicit length 4 is
    // needed because the literal starts with zero bytes, which would otherwise end the string.
    if (std::endian::native == std::endian::little) {
        EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
    }
}

TEST_F(DatasetExport, LaterFramesAreNumberedFromTheExportCount)
{
    leap_frame_data d;
    for (int i = 0; i < 3; ++i) export_frame(d);
    // A frame takes the count before its own export as its number, so the third one is data2 while
    // the count is already 3.
    EXPECT_EQ(d.export_count, 3);
    for (const char* name : {"data2.raw", "logc_data2.raw"})
        EXPECT_EQ(fs::file_size(fs::path("dataset") / name), std::uintmax_t(4 * nx * ny * nz));
    d.close_label_files();
    const std::vector<std::string> lines = read_lines("dataset/train_output.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(0, 11), "data2.raw, ");
}

TEST_F(DatasetExport, LoweredDepthKeepsTheFirstShapeWithZerosBeyondIt)
{
    leap_frame_data d;
    // The first export, at full depth, fixes the shape that data_info.txt states for the whole
    // dataset; later volumes have to match it.
    export_frame(d);
    // The frame loop lowers the volume's depth; the deeper points hold stale values.
    volume().y_steps = 2;
    for (int c = 0; c < nx * nz; ++c)
        for (int iy = 0; iy < ny; ++iy) volume().env_lin(c)[iy] = volume().env_logc(c)[iy] = 7.0f;
    // A hand beyond the lowered depth is no longer inside the grid.
    d.left.id = 3;
    // The wrist at depth 1 is within the lowered limit and the palm at 2.5 is not, though it would
    // be within the original four depths. The hand is therefore counted without the check and
    // dropped with it.
    place(d.left.wrist, {2.0, 1.0, 2.0});
    place(d.left.palm, {2.0, 2.5, 2.0});
    export_frame(d);

    EXPECT_EQ(read_text("dataset/data_info.txt"), "5\n4\n5\n");
    for (const char* name : {"dataset/data1.raw", "dataset/logc_data1.raw"}) {
        const std::vector<float> v = read_floats(name);
        ASSERT_EQ(v.size(), std::size_t(nx * ny * nz)) << name;
        // k % ny is the depth index: value 5 is depth 1 and keeps 7, value 6 is depth 2 and must
        // be zero instead of the stale 7.
        for (std::size_t k = 0; k < v.size(); ++k)
            EXPECT_EQ(v[k], k % ny < 2 ? 7.0f : 0.0f) << name << " value " << k;
    }
    EXPECT_EQ(d.n_unchecked[1], 1);
    EXPECT_EQ(d.n_checked[1], 0);
}

// Label line: the sample name, the class and 12 numbers, "0.0" for a hand
// that is not counted, "%f" otherwise.
struct hand_case {
    // Becomes a nonzero or zero hand id. The positions are filled in either way, so an absent hand
    // can still carry plausible coordinates.
    bool present;
    grid_index wrist;
    grid_index palm;
};

// One exported frame and its expected classes. A class is a bit mask, 1 for the left hand and 2
// for the right, so 3 means both.
struct label_case {
    const char* what;
    hand_case left;
    hand_case right;
    int unchecked;
    int checked;
};

// Used as ix, it makes place() put the point at the tracker origin and check_numbers expect NaN in
// the fields.
constexpr double nan_index = NAN;
// Three points inside the grid that differ in every index by far more than the tolerance, so
// exchanged hands or joints show in the labels.
constexpr grid_index in_a{1.5, 2.25, 3.0};
constexpr grid_index in_b{2.0, 1.0, 2.0};
constexpr grid_index in_c{3.75, 0.5, 0.25};

// One joint outside is enough to drop the whole hand: with the right wrist at depth 4.5, class 3
// without the check becomes 1 with it. A joint at iy exactly 0 counts as outside.
const label_case label_cases[] = {
    {"no hand", {false, {}, {}}, {false, {}, {}}, 0, 0},
    {"left inside", {true, in_a, in_b}, {false, {}, {}}, 1, 1},
    {"right inside", {false, {}, {}}, {true, in_b, in_c}, 2, 2},
    {"both inside", {true, in_c, in_a}, {true, in_b, in_a}, 3, 3},
    {"left palm inside, wrist left of the grid", {true, {-0.5, 1.0, 2.0}, in_b}, {true, in_a, in_c}, 3, 2},
    {"right wrist beyond the last depth", {true, in_a, in_b}, {true, {2.0, 4.5, 2.0}, in_c}, 3, 1},
    {"left palm on the near face (iy exactly 0)", {true, in_a, {2.0, 0.0, 2.0}}, {false, {}, {}}, 1, 0},
    {"right wrist at the tracker origin (NaN)", {false, {}, {}}, {true, {nan_index, 0, 0}, in_a}, 2, 0},
    {"both above the grid", {true, {5.5, 1.0, 2.0}, in_a}, {true, in_a, {2.0, 1.0, 5.25}}, 3, 0},
    {"empty left slot inside, right inside", {false, in_a, in_b}, {true, in_c, in_b}, 2, 2},
};

namespace {

// "%f" output: an optional minus, digits, a point and six digits; or a NaN.
bool is_fixed6(const std::string& f)
{
    // Whether a NaN is printed with a sign depends on its sign bit and the C library, so both
    // forms pass.
    if (f == "nan" || f == "-nan") return true;
    const std::size_t start = (!f.empty() && f[0] == '-') ? 1 : 0;
    const std::size_t point = f.find('.');
    // The point and six digits make up the last 7 characters: "-1.250000" has its point at index 2
    // and a size of 9. At least one digit must stand before the point.
    if (point == std::string::npos || point == start || f.size() != point + 7) return false;
    for (std::size_t i = start; i < f.size(); ++i)
        if (i != point && !std::isdigit(static_cast<unsigned char>(f[i]))) return false;
    return true;
}

// Checks three consecutive fields. A hand that is not counted must give the literal "0.0", which
// tells it apart from a measured zero printed as "0.000000".
void check_numbers(const std::vector<std::string>& fields, std::size_t first, bool counted,
                   grid_index expected, const std::string& what)
{
    const double want[3] = {expected.ix, expected.iy, expected.iz};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& f = fields[first + i];
        if (!counted) {
            EXPECT_EQ(f, "0.0") << what;
            continue;
        }
        EXPECT_TRUE(is_fixed6(f)) << what << ": " << f;
        const double got = std::strtod(f.c_str(), nullptr);
        // The first index stands for all three: when it is NaN, each of the three fields must be
        // NaN, whatever iy and iz say.
        if (std::isnan(want[0])) {
            EXPECT_TRUE(std::isnan(got)) << what << ": " << f;
        } else {
            // The tolerance covers the float rounding of the position and the way back to indices.
            EXPECT_NEAR(got, want[i], 2e-3) << what << " field " << first + i;
        }
    }
}

void check_label(const std::string& line, int n, int cls, const label_case& c, const std::string& what)
{
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(", ", start);
        // In the last round end is npos; the oversized length is clipped, so substr returns the
        // rest of the line.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    // Fatal on purpose, since the checks below index up to field 13.
    ASSERT_EQ(fields.size(), 14u) << what << ": " << line;
    EXPECT_EQ(fields[0], "data" + std::to_string(n) + ".raw") << what;
    EXPECT_EQ(fields[1], std::to_string(cls)) << what;
    // The class of the line decides which hands must have numbers, so a hand dropped by the check
    // is expected as zeros in the checked file and with its positions in the other.
    const bool left = cls & 1, right = cls & 2;
    // In the label the palm comes before the wrist, the reverse of their order in hand_case.
    check_numbers(fields, 2, left, c.left.palm, what + ", left palm");
    check_numbers(fields, 5, left, c.left.wrist, what + ", left wrist");
    check_numbers(fields, 8, right, c.right.palm, what + ", right palm");
    check_numbers(fields, 11, right, c.right.wrist, what + ", right wrist");
}

}  // namespace

TEST_F(DatasetExport, LabelsCarryClassAndGridPositionsAndTheCheckDropsHandsOutside)
{
    leap_frame_data d;
    int want_checked[4] = {}, want_unchecked[4] = {};
    std::string last_out;
    for (const label_case& c : label_cases) {
        // Assigning through the base reference resets only the hand data; the counters and open
        // label files of the derived object carry on, so all cases land in one dataset.
        static_cast<leap_frame_data_t&>(d) = leap_frame_data_t{};  // a fresh record
        // Stays 2 even for the case without hands, which shows that presence is taken from the ids
        // and not from this count.
        d.hand_count = 2;
        d.left.id = c.left.present ? 11 : 0;
        d.right.id = c.right.present ? 12 : 0;
        place(d.left.wrist, c.left.wrist);
        place(d.left.palm, c.left.palm);
        place(d.right.wrist, c.right.wrist);
        place(d.right.palm, c.right.palm);
        last_out = export_frame(d);
        // Tallied from the table, so a new case needs no change to the expected totals.
        ++want_checked[c.checked];
        ++want_unchecked[c.unchecked];
        // Hands outside the grid lose their ids in the record itself.
        EXPECT_EQ(d.left.id, (c.checked & 1) ? 11u : 0u) << c.what;
        EXPECT_EQ(d.right.id, (c.checked & 2) ? 12u : 0u) << c.what;
    }
    d.close_label_files();

    const std::vector<std::string> unchecked = read_lines("dataset/train_output_no_check.txt");
    const std::vector<std::string> checked = read_lines("dataset/train_output.txt");
    const int n = int(std::size(label_cases));
    ASSERT_EQ(int(unchecked.size()), n);
    ASSERT_EQ(int(checked.size()), n);
    // Line i belongs to case i and to sample datai.raw, because each case is exported once and in
    // table order.
    for (int i = 0; i < n; ++i) {
        const label_case& c = label_cases[i];
        check_label(unchecked[i], i, c.unchecked, c, std::string(c.what) + " (no check)");
        check_label(checked[i], i, c.checked, c, std::string(c.what) + " (checked)");
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(d.n_checked[k], want_checked[k]) << "class " << k;
        EXPECT_EQ(d.n_unchecked[k], want_unchecked[k]) << "class " << k;
    }
    std::ostringstream totals;
    totals << "none, left, right, both           : " << want_checked[0] << ", " << want_checked[1]
           << ", " << want_checked[2] << ", " << want_checked[3] << "\n"
           << "none, left, right, both (no check): " << want_unchecked[0] << ", "
           << want_unchecked[1] << ", " << want_unchecked[2] << ", " << want_unchecked[3] << "\n";
    // The printed totals are cumulative, so the output of the last export covers the whole table.
    EXPECT_EQ(last_out, totals.str());
}

TEST_F(DatasetExport, FirstExportRemovesAnEarlierDatasetWithForeignFiles)
{
    fs::create_directories("dataset/old_run");
    std::ofstream("dataset/foreign.txt") << "left over";
    std::ofstream("dataset/old_run/data99.raw") << "stale";
    // It has the name of a new sample, so the size check at the end proves that it was replaced
    // and not kept.
    std::ofstream("dataset/data0.raw") << "an older, shorter sample";

    leap_frame_data d;
    const std::string out = export_frame(d);
    // rfind with position 0 matches only at the start, so this tests that the output begins with
    // the message.
    EXPECT_EQ(out.rfind("Folder removed successfully.\n", 0), 0u) << out;
    EXPECT_EQ(folder_entries("dataset"),
              (std::set<std::string>{"data_info.txt", "grid_config.txt", "train_output.txt",
                                     "train_output_no_check.txt", "data0.raw", "logc_data0.raw"}));
    EXPECT_EQ(fs::file_size("dataset/data0.raw"), std::uintmax_t(4 * nx * ny * nz));
}

TEST_F(DatasetExport, FolderThatCannotBeRemovedIsReportedAndTheExportGoesOn)
{
    if (running_as_root()) GTEST_SKIP() << "root removes read-only folders; nothing to test";
    fs::create_directories("dataset/locked");
    std::ofstream("dataset/locked/kept.raw") << "x";
    // Without write permission on the folder, the file in it cannot be unlinked, which makes the
    // removal of the dataset fail.
    fs::permissions("dataset/locked", fs::perms::owner_read | fs::perms::owner_exec);

    leap_frame_data d;
    testing::internal::CaptureStderr();
    const std::string out = export_frame(d);
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, because TearDown opens up only work_dir and could not delete the
    // contents of this folder.
    fs::permissions("dataset/locked", fs::perms::owner_all);
    EXPECT_EQ(err, "Error removing folder.\n");
    EXPECT_EQ(out.rfind("Chyba při vytváření adresáře 'dataset'.\n", 0), 0u) << out;
    EXPECT_EQ(d.export_count, 1);
    EXPECT_EQ(fs::file_size("dataset/data0.raw"), std::uintmax_t(4 * nx * ny * nz));
}

TEST_F(DatasetExport, FolderThatCannotBeCreatedEndsTheRunWithStatus10)
{
    // The working directory has been deleted: nothing can be created in it,
    // whatever the permissions.
    ASSERT_TRUE(fs::create_directory(work_dir / "gone"));
    ASSERT_EQ(chdir((work_dir / "gone").c_str()), 0);
    ASSERT_TRUE(fs::remove(work_dir / "gone"));

    leap_frame_data d;
    // Captured here and not through export_frame, which discards the text when the export throws.
    testing::internal::CaptureStdout();
    // No exit status has this value, so an export that returns normally fails the comparison with
    // 10.
    int status = -1;
    try {
        d.export_data_to_classes(volume());
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 10);
    EXPECT_EQ(out,
              "Folder removed successfully.\n"
              "Chyba při vytváření adresáře 'dataset'.\n"
              "Cannot open file, exiting...\n");
    // An export that ends in fatal_exit is not counted.
    EXPECT_EQ(d.export_count, 0);
}

TEST_F(DatasetExport, ReadOnlyWorkingDirectoryEndsTheRunWithStatus10)
{
    if (running_as_root()) GTEST_SKIP() << "permission bits do not bind root";
    // Existing names can still be looked up, but nothing can be created in the directory.
    fs::permissions(work_dir, fs::perms::owner_read | fs::perms::owner_exec);
    leap_frame_data d;
    int status = -1;
    testing::internal::CaptureStdout();
    try {
        d.export_data_to_classes(volume());
    } catch (const fatal_exit& e) {
        status = e.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    fs::permissions(work_dir, fs::perms::owner_all);
    EXPECT_EQ(status, 10);
    // Searched for instead of compared as a whole, so whatever is printed about the removal before
    // these two lines does not matter.
    EXPECT_NE(out.find("Chyba při vytváření adresáře 'dataset'.\nCannot open file, exiting...\n"),
              std::string::npos)
        << out;
}

TEST_F(DatasetExport, VolumeFileThatCannotBeOpenedSkipsThatFramesVolumesOnly)
{
    struct {
        const char* blocked;  // a directory in the way of this file
        const char* other;    // the frame's other volume, which must not stay behind
    } cases[] = {{"data1.raw", "logc_data1.raw"}, {"logc_data1.raw", "data1.raw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        leap_frame_data d;
        // Has to come before the obstacle is set up: a record's first export deletes the dataset
        // folder, which also clears what the previous case left.
        export_frame(d);
        // A directory of the same name cannot be opened for writing as a file.
        fs::create_directory(fs::path("dataset") / c.blocked);
        const std::string out = export_frame(d);
        EXPECT_EQ(out,
                  "ERROR writing output data\n"
                  "none, left, right, both           : 2, 0, 0, 0\n"
                  "none, left, right, both (no check): 2, 0, 0, 0\n");
        // The failed frame still uses up its number and gets its label lines, so the next volumes
        // are data2 and the label file ends with three lines.
        EXPECT_EQ(d.export_count, 2);
        EXPECT_FALSE(fs::exists(fs::path("dataset") / c.other));
        EXPECT_TRUE(fs::is_directory(fs::path("dataset") / c.blocked));

        export_frame(d);  // the next frame is written normally
        EXPECT_EQ(fs::file_size("dataset/data2.raw"), std::uintmax_t(4 * nx * ny * nz));
        EXPECT_EQ(fs::file_size("dataset/logc_data2.raw"), std::uintmax_t(4 * nx * ny * nz));
        d.close_label_files();
        EXPECT_EQ(read_lines("dataset/train_output.txt").size(), 3u);
    }
}

// A full disk (/dev/full in the file's place) shows only when the volume's
// buffer is written out: the pair is reported and removed like one that
// could not be opened, and counted for the run's exit status.
TEST_F(DatasetExport, VolumeThatCannotBeWrittenLeavesNoHalfSample)
{
    for (const char* full : {"data1.raw", "logc_data1.raw"}) {
        SCOPED_TRACE(full);
        leap_frame_data d;
        export_frame(d);
        // Opening through the link succeeds; the writes are what fail, with the error for a full
        // device.
        fs::create_symlink("/dev/full", fs::path("dataset") / full);
        EXPECT_EQ(export_frame(d),
                  "ERROR writing output data\n"
                  "none, left, right, both           : 2, 0, 0, 0\n"
                  "none, left, right, both (no check): 2, 0, 0, 0\n");
        EXPECT_EQ(d.failed_volumes, 1);
        // symlink_status looks at the link itself and not at /dev/full behind it, so a link left
        // in place would be found.
        for (const char* name : {"data1.raw", "logc_data1.raw"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path("dataset") / name))) << name;
        export_frame(d);
        // The good frame leaves the count of failures as it was.
        EXPECT_EQ(d.failed_volumes, 1);
        EXPECT_EQ(fs::file_size("dataset/logc_data2.raw"), std::uintmax_t(4 * nx * ny * nz));
        // A lost volume does not affect this result, which concerns the label files.
        EXPECT_TRUE(d.close_label_files());
    }
}

TEST_F(DatasetExport, LabelLinesThatCannotBeWrittenAreReportedAtClosing)
{
    leap_frame_data d;
    export_frame(d);
    // The record's own stream is closed first so that it does not leak; the replacement then
    // belongs to the record, which closes it.
    std::fclose(d.f_labels);
    d.f_labels = std::fopen("/dev/full", "w");
    ASSERT_NE(d.f_labels, nullptr);
    // The line only goes into the stream buffer here, so the error can first appear when closing
    // flushes it.
    export_frame(d);
    EXPECT_FALSE(d.close_label_files());
    EXPECT_TRUE(d.close_label_files());  // closed: nothing left to fail
}

TEST_F(DatasetExport, LabelLinesAreBufferedAndAllOnDiskAfterClosing)
{
    leap_frame_data d;
    // Not flushed per line. (Looked at inside one capture: starting and
    // ending a capture flushes every stream.)
    testing::internal::CaptureStdout();
    // Called directly, because the capture in export_frame would flush the label files after each
    // frame.
    for (int i = 0; i < 3; ++i) d.export_data_to_classes(volume());
    // Both sizes are taken before the capture ends and compared after it, since ending it writes
    // the buffers out.
    const std::uintmax_t checked_size = fs::file_size("dataset/train_output.txt");
    const std::uintmax_t unchecked_size = fs::file_size("dataset/train_output_no_check.txt");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(checked_size, 0u);
    EXPECT_EQ(unchecked_size, 0u);

    d.close_label_files();
    EXPECT_EQ(d.f_labels, nullptr);
    EXPECT_EQ(d.f_labels_no_check, nullptr);
    // The null pointers left by the first call are what make a repeated call harmless.
    d.close_label_files();  // again: nothing happens
    for (const char* name : {"dataset/train_output.txt", "dataset/train_output_no_check.txt"}) {
        const std::vector<std::string> lines = read_lines(name);
        ASSERT_EQ(lines.size(), 3u) << name;
        EXPECT_EQ(lines[0], class0_line) << name;
        EXPECT_EQ(lines[2].substr(0, 13), "data2.raw, 0,") << name;
    }
    // Without hand records every frame is class none.
    EXPECT_EQ(d.n_checked[0], 3);
    EXPECT_EQ(d.n_unchecked[0], 3);
}

TEST_F(DatasetExport, DestroyingTheRecordWritesEveryLabelLine)
{
    {
        // The inner scope ends the record's life before the files are read, so its destructor has
        // to write out and close them without a call to close_label_files.
        leap_frame_data d;
        for (int i = 0; i < 4; ++i) export_frame(d);
    }
    EXPECT_EQ(read_lines("dataset/train_output.txt").size(), 4u);
    EXPECT_EQ(read_lines("dataset/train_output_no_check.txt").size(), 4u);
}
