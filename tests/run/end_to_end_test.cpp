// The whole chain on synthetic recordings: array_simulator writes a scene,
// echo_imager images and exports it, and the exported volumes peak where
// the scene put its reflectors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "beamform/beamform_kernels.h"
#include "grid/point_grid.h"
#include "point_grid_support.h"
#include "test_support.h"

using test_support::run_command;
using test_support::temp_dir;

namespace {

struct grid_cell {
    float ix, iy, iz;
};

// The default grid's shape, as the volumes are stored: iz, ix, iy.
constexpr int x_steps = 53, y_steps = 150, z_steps = 53;

std::vector<float> read_volume(const std::string& path)
{
    std::vector<float> volume(std::size_t(x_steps) * y_steps * z_steps);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(volume.data()), std::streamsize(volume.size() * sizeof(float)));
    EXPECT_TRUE(in.good()) << path;
    return volume;
}

grid_cell strongest_cell(const std::vector<float>& volume)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < volume.size(); ++i)
        if (volume[i] > volume[best]) best = i;
    int iy = int(best % y_steps);
    int ix = int(best / y_steps % x_steps);
    int iz = int(best / (std::size_t(y_steps) * x_steps));
    return {float(ix), float(iy), float(iz)};
}

// Runs the simulator with `scene` and the imager on the default grid in `dir`.
void simulate_and_image(const temp_dir& dir, const std::string& scene)
{
    auto sim = run_command("cd " + dir.path().string() + " && " + ARRAY_SIMULATOR_PATH + " -o scene " + scene);
    ASSERT_EQ(sim.status, 0) << sim.output;
    auto imager = run_command("cd " + dir.path().string() + " && " + ECHO_IMAGER_PATH + " -i scene -t 2 -g " +
                              test_support::source_path("config/grid_default.txt"));
    ASSERT_EQ(imager.status, 0) << imager.output;
}

void expect_within_two_cells(grid_cell peak, grid_cell expected, const std::string& what)
{
    EXPECT_LE(std::fabs(peak.ix - expected.ix), 2.0f) << what;
    EXPECT_LE(std::fabs(peak.iy - expected.iy), 2.0f) << what;
    EXPECT_LE(std::fabs(peak.iz - expected.iz), 2.0f) << what;
}

}  // namespace

TEST(EndToEnd, SingleReflectorPeaksAtItsCell)
{
    grid_test::scoped_work_dir work_dir;
    point_grid grid;
    ASSERT_EQ(grid_test::run_init(grid, grid_test::default_config()).status, 0);

    const vec3f reflectors[] = {{40, -300, -30}, {0, -200, 0}, {-50, -450, 40}, {100, -550, -80}};
    for (const vec3f& p : reflectors) {
        std::ostringstream where;
        where << p.x << "," << p.y << "," << p.z;
        temp_dir dir;
        simulate_and_image(dir, "-f 1 -p " + where.str());
        vec3f idx;
        grid.get_array_index(p, idx);
        grid_cell peak = strongest_cell(read_volume(dir.file("dataset/data0.raw")));
        expect_within_two_cells(peak, {idx.x, idx.y, idx.z}, where.str());
    }
}

// Without the controller's calibrated lead, the decimator and the band-pass
// delay every echo by about 9.5 samples: about 2 cells of depth on a ray
// near the axis (a 4 mm step is about 4.5 samples of round trip).
TEST(EndToEnd, UncalibratedTimingImagesTheEchoAboutTwoCellsDeeper)
{
    temp_dir dir;
    simulate_and_image(dir, "-f 1 -l 0 -p 0,-300,0");
    grid_cell peak = strongest_cell(read_volume(dir.file("dataset/data0.raw")));
    EXPECT_EQ(peak.ix, 26.0f);
    EXPECT_EQ(peak.iz, 26.0f);
    EXPECT_GE(peak.iy - 50.0f, 1.5f);
    EXPECT_LE(peak.iy - 50.0f, 3.0f);
}

TEST(EndToEnd, HandLabelsLieWithinTwoCellsOfTheEchoPeak)
{
    temp_dir dir;
    simulate_and_image(dir, "-f 2 -H 1");
    std::ifstream labels(dir.file("dataset/train_output.txt"));
    std::string line;
    int frames = 0;
    while (std::getline(labels, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        ASSERT_EQ(fields.size(), 14u) << line;
        ASSERT_EQ(std::stoi(fields[1]), 1) << "the left hand lies inside the grid: " << line;
        grid_cell palm{std::stof(fields[2]), std::stof(fields[3]), std::stof(fields[4])};
        grid_cell peak = strongest_cell(read_volume(dir.file("dataset/" + fields[0])));
        expect_within_two_cells(peak, palm, line);
        ++frames;
    }
    EXPECT_EQ(frames, 2);
}

TEST(EndToEnd, TrainingDataGuideSnippetLoadsASampleAndItsLabels)
{
    if (run_command("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "NumPy is not installed";
    // The first python block of the training data guide.
    std::string readme = test_support::read_text(test_support::source_path("doc/training_data.md"));
    std::size_t start = readme.find("```python\n");
    ASSERT_NE(start, std::string::npos);
    start += 10;
    std::size_t end = readme.find("```", start);
    temp_dir dir;
    test_support::write_text(dir.file("snippet.py"), readme.substr(start, end - start));
    simulate_and_image(dir, "-f 2");
    auto r = run_command("cd " + dir.path().string() + " && PYTHONPATH=" +
                         test_support::source_path("python") + " /usr/bin/python3 snippet.py");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("data1.raw (53, 53, 150) class 1 left palm ["), std::string::npos) << r.output;
}

// (run_command adds 2>&1: the redirections in parentheses come first.)
// Whatever beamformer path runs (forced by ECHO_IMAGER_BEAMFORMER, or chosen
// by speed), standard output and every dataset file are the same bytes; the
// chosen path is named on the error stream only, and only when asked.
TEST(EndToEnd, EveryBeamformerPathGivesTheSameOutputAndDataset)
{
    temp_dir dir;
    const std::string cd = "cd " + dir.path().string() + " && ";
    auto sim = run_command(cd + ARRAY_SIMULATOR_PATH + " -o hands -f 6");
    ASSERT_EQ(sim.status, 0) << sim.output;
    const std::string grid = test_support::source_path("config/grid_default.txt");
    struct path_case {
        const char* value;
        const char* name;
        beamform_path path;
    };
    const path_case cases[] = {{"", "", beamform_path::portable},
                               {"portable", "portable", beamform_path::portable},
                               {"avx2", "AVX2", beamform_path::avx2},
                               {"avx512", "AVX-512", beamform_path::avx512}};
    std::string reference_output;
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.value);
        if (*c.value && !beamform_path_available(c.path)) continue;
        const std::string run = std::string("run_") + (*c.value ? c.value : "auto");
        auto imager = run_command(cd + "mkdir " + run + " && cd " + run + " && (env ECHO_IMAGER_BEAMFORMER=" + c.value +
                                  " ECHO_IMAGER_BEAMFORMER_REPORT=1 " + ECHO_IMAGER_PATH + " -i ../hands -t 2 -g " +
                                  grid + " 2> errors.txt > output.txt)");
        ASSERT_EQ(imager.status, 0) << imager.output;
        const std::string errors = test_support::read_text(dir.file(run + "/errors.txt"));
        if (*c.value)
            EXPECT_EQ(errors.rfind(std::string("beamformer: ") + c.name + " (forced by ECHO_IMAGER_BEAMFORMER)", 0), 0u)
                << errors;
        else
            EXPECT_EQ(errors.rfind("beamformer: ", 0), 0u) << errors;
        EXPECT_EQ(test_support::count_of(errors, "\n"), 1) << errors;
        const std::string output = test_support::read_text(dir.file(run + "/output.txt"));
        if (reference_output.empty()) {
            reference_output = output;
            continue;
        }
        EXPECT_EQ(output, reference_output);
        auto diff = run_command(cd + "diff -r run_auto/dataset " + run + "/dataset");
        EXPECT_EQ(diff.status, 0) << diff.output;
    }
    // Without the report variable the error stream stays empty.
    auto quiet = run_command(cd + "mkdir quiet && cd quiet && (env -u ECHO_IMAGER_BEAMFORMER_REPORT " +
                             ECHO_IMAGER_PATH + " -i ../hands -t 2 -g " + grid + " 2> errors.txt > output.txt)");
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_EQ(test_support::read_text(dir.file("quiet/errors.txt")), "");
    EXPECT_EQ(test_support::read_text(dir.file("quiet/output.txt")), reference_output);
}
