// Construction of the beamforming grid and the position-to-index lookup.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "address_sanitizer_build.h"
#include "point_grid_support.h"

using grid_test::default_config;
using grid_test::run_init;
using grid_test::scoped_work_dir;
using grid_test::small_config;

namespace {

// Used for fields that init must refuse: NaN and infinity take the same path as a zero step in the
// refusal test.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

constexpr bool address_sanitizer = address_sanitizer_build;  // a failing allocation aborts instead of throwing

// The float components widen to double before the comparison. A tolerance of 0 demands exact
// equality, and a NaN component fails at any tolerance.
void expect_vec_near(vec3f actual, double x, double y, double z, double tolerance)
{
    EXPECT_NEAR(actual.x, x, tolerance);
    EXPECT_NEAR(actual.y, y, tolerance);
    EXPECT_NEAR(actual.z, z, tolerance);
}

}  // namespace

// The expected numbers follow from the default configuration: 2 * round(130 / 5) + 1 = 53 columns
// and rows, and 600 / 4 = 150 depths.
TEST(PointGridInit, DefaultGridHasTheWorkedShapeAndRays)
{
    scoped_work_dir dir;
    point_grid grid;
    auto outcome = run_init(grid, default_config());
    // The shape and the tables mean something only after a successful init, so a failure stops the
    // test here and prints what init wrote.
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out,
              "Horizontal view: 66.0\npoint_grid: Using point-to-point distances in beamformer\n");
    EXPECT_EQ(outcome.err, "");

    EXPECT_EQ(grid.x_steps, 53);
    EXPECT_EQ(grid.z_steps, 53);
    EXPECT_EQ(grid.y_steps, 150);
    EXPECT_EQ(grid.ray_count(), 53 * 53);
    // Fatal, because the checks below index both vectors directly.
    ASSERT_EQ(grid.points.size(), 53u * 53u);
    ASSERT_EQ(grid.steps.size(), 53u * 53u);
    // x runs fastest in the ray order: entry 52 is the last column of the first row, with z still
    // at -130. The corner coordinates are exact in float, hence the tolerance of 0.
    expect_vec_near(grid.points[0], -130, -100, -130, 0);
    expect_vec_near(grid.points[52], 130, -100, -130, 0);
    expect_vec_near(grid.points[ray_index(26, 26, 53)], 0, -100, 0, 0);
    // A step is the ray's first point scaled by 4 / 100, the depth step over the start distance:
    // -130 * 0.04 = -5.2 and -100 * 0.04 = -4. Rays therefore fan out from the origin instead of
    // running parallel.
    expect_vec_near(grid.steps[0], -5.2, -4, -5.2, 1e-6);
    // The last depth is the first point plus 149 steps: -130 - 149 * 5.2 = -904.8 and -100 - 149 *
    // 4 = -696.
    expect_vec_near(grid.point(0, 149), -904.8, -696, -904.8, 1e-3);
    EXPECT_EQ(grid.overlay_upscale, 1.0f);
    EXPECT_EQ(grid.overlay_offset, 0);
    // The grid: 24 bytes per ray, 32 16-bit delays and their two extremes per point.
    EXPECT_EQ(grid.table_bytes(), 2809u * 24u + 2809u * 150u * 34u * 2u);

    // A worker's volume of it: the grid's depth, 150 envelope entries per
    // ray, nothing found yet; 8 bytes per point.
    const auto shared = std::make_shared<const point_grid>(std::move(grid));
    // The grid has been moved into the shared pointer, so from here on it is read through shared
    // and no longer through the local object.
    const frame_volume volume(shared);
    EXPECT_EQ(volume.x_steps, 53);
    EXPECT_EQ(volume.y_steps, 150);
    EXPECT_EQ(volume.z_steps, 53);
    EXPECT_EQ(volume.ray_depth, 150);
    EXPECT_EQ(volume.max_value, 0.0f);
    EXPECT_EQ(volume.max_log, 0.0f);
    EXPECT_EQ(volume.max_x, 0);
    // Consecutive rays lie 150 * 32 delays apart. The two extremes per point that table_bytes
    // counts are thus not interleaved with the delays, and [iy * 32 + k] addresses depth iy,
    // microphone k.
    EXPECT_EQ(shared->delays(1) - shared->delays(0), 150 * 32);
    // 2808 is the last ray, so this proves an even stride of 150 entries over the whole table, not
    // just between neighbours.
    EXPECT_EQ(volume.env_lin(2808) - volume.env_lin(0), 2808 * 150);
    EXPECT_EQ(volume.env_logc(7) - volume.env_logc(6), 150);
    EXPECT_EQ(volume.table_bytes(), 2809u * 150u * 8u);
    // Its workspace: the interleaved copy of a frame and 8 bytes per ray.
    const beamform_workspace workspace(shared);
    EXPECT_EQ(workspace.table_bytes(), 32u * (2048u * 3u + 16u) * 4u + 2809u * 8u);
}

// The expected angles fit twice the arctangent of |x_min| / 200: 130 gives 2 * atan(0.65) = 66.05,
// printed as 66.0, and 200 gives 90.0. The sign of x_min does not matter, and 0 gives 0.0 without
// an error.
TEST(PointGridInit, PrintsTheHorizontalViewAndTheDelayModel)
{
    struct view_case {
        int distance_type;
        float x_min;
        const char* expected;
    };
    const view_case cases[] = {
        {0, -130.0f, "Horizontal view: 66.0\npoint_grid: Using point-to-point distances in beamformer\n"},
        {1, -130.0f, "Horizontal view: 66.0\npoint_grid: Using point-to-plane distances in beamformer\n"},
        {0, 130.0f, "Horizontal view: 66.0\npoint_grid: Using point-to-point distances in beamformer\n"},
        {0, 0.0f, "Horizontal view: 0.0\npoint_grid: Using point-to-point distances in beamformer\n"},
        {0, -200.0f, "Horizontal view: 90.0\npoint_grid: Using point-to-point distances in beamformer\n"},
    };
    scoped_work_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x_min);
        // z_min -5 and range 8 keep the grid at 3 rows and 2 depths, so only the printed lines
        // cost anything here.
        gridConfig config = small_config(c.x_min, -5.0f, 8.0f);
        config.distance_type = c.distance_type;
        point_grid grid;
        auto outcome = run_init(grid, config);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, c.expected);
    }
}

// A count is 2 * round(|x_min| / 5) + 1, and the columns run from x_min in steps of 5. The grid is
// symmetric only when x_min is a multiple of the step: -12 gives 5 columns ending at -12 + 4 * 5 =
// 8. The halves 2.5 and 150.5 tell rounding away from zero from rounding to even, which would give
// 2 and 150.
TEST(PointGridInit, CountsRoundHalvesAwayFromZero)
{
    struct count_case {
        float x_min;     // also z_min
        float y_range;
        int steps_xz;
        int steps_y;
        float first_column;
        float last_column;
    };
    const count_case cases[] = {
        {-12.0f, 600.0f, 5, 150, -12.0f, 8.0f},   // round(2.4) = 2: not symmetric
        {-12.5f, 600.0f, 7, 150, -12.5f, 17.5f},  // round(2.5) = 3
        {-7.5f, 602.0f, 5, 151, -7.5f, 12.5f},    // round(1.5) = 2; round(150.5) = 151
        {12.0f, 598.0f, 5, 150, 12.0f, 32.0f},    // positive: same count, all from x_min; round(149.5) = 150
        {-2.0f, 1.0f, 1, 0, -2.0f, -2.0f},        // one ray, depth round(0.25) = 0
    };
    scoped_work_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x_min);
        point_grid grid;
        auto outcome = run_init(grid, small_config(c.x_min, c.x_min, c.y_range));
        // Fatal, since the point checks below would index an unfilled vector after a failed init.
        ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        EXPECT_EQ(grid.x_steps, c.steps_xz);
        EXPECT_EQ(grid.z_steps, c.steps_xz);
        EXPECT_EQ(grid.y_steps, c.steps_y);
        // With a single ray this is 0, so the first and last checks look at the same point.
        const int last = c.steps_xz - 1;
        EXPECT_FLOAT_EQ(grid.points[ray_index(0, 0, grid.x_steps)].x, c.first_column);
        EXPECT_FLOAT_EQ(grid.points[ray_index(last, 0, grid.x_steps)].x, c.last_column);
        // z_min equals x_min in these cases, so the last row's z must equal the last column's x.
        EXPECT_FLOAT_EQ(grid.points[ray_index(0, last, grid.x_steps)].z, c.last_column);
        // Moving along x must leave z at its first value; this catches swapped axes, which the
        // equal x and z extents would otherwise hide.
        EXPECT_FLOAT_EQ(grid.points[ray_index(last, 0, grid.x_steps)].z, c.first_column);
    }
}

// Ray 0 starts 209.28 mm from the origin, so out and back is about 418.57 mm, or 234.3 samples at
// 0.55976677 per mm. The positions of the speaker and of microphone 8 account for the difference
// from 237. At depth 149 the same estimate is 1630.7 against 1633.
TEST(PointGridInit, DelaysMatchTheWorkedValues)
{
    // Rays at -130, 0 and 130 mm: ray 0 and its depths as in the default grid.
    gridConfig config = default_config();
    // round(130 / 130) = 1 gives 3 columns. Ray 0 depends only on the minima, so the coarse step
    // shrinks the table without changing the values under test.
    config.xz_step = 130.0f;
    scoped_work_dir dir;
    point_grid to_point;
    ASSERT_EQ(run_init(to_point, config).status, 0);
    ASSERT_EQ(to_point.x_steps, 3);
    expect_vec_near(to_point.point(0, 0), -130, -100, -130, 0);
    EXPECT_EQ(to_point.delays(0)[0 * 32 + 8], 237);
    EXPECT_EQ(to_point.delays(0)[149 * 32 + 8], 1633);

    config.distance_type = 1;
    point_grid to_plane;
    ASSERT_EQ(run_init(to_plane, config).status, 0);
    // One sample less than the point-to-point value, which shows that the distance type really
    // selects another formula.
    EXPECT_EQ(to_plane.delays(0)[0 * 32 + 8], 236);
}

// Both models against the same formulas in double precision: every delay is
// the truncated path length, except where that length lies within rounding
// of a whole number of samples.
TEST(PointGridInit, DelaysMatchADoublePrecisionReference)
{
    // The plane heights differ from each other and from the stored y values, so a model that reads
    // the wrong one gives different delays.
    mic_array mics;
    speaker_array speakers;
    mics.plane_y = 1.5f;  // the point-to-point model uses the planes,
    speakers.plane_y = 4.0f;  // the point-to-plane model the stored positions
    speakers.speaker = {2.0f, -3.0f, 12.0f, 0};
    // The stored heights cycle through 0, -0.5 and -1, so neighbouring microphones cannot stand in
    // for each other unnoticed.
    for (int k = 0; k < mic_count; ++k) mics.mics[k].y = -0.5f * float(k % 3);

    scoped_work_dir dir;
    for (int model = 0; model < 2; ++model) {
        SCOPED_TRACE(model);
        gridConfig config = small_config(-20.0f, -15.0f, 300.0f);
        config.distance_type = model;
        // With a step of 6, range 300 gives 50 depths, and x_min -20 and z_min -15 give 9 columns
        // and 7 rows.
        config.y_step = 6.0f;
        point_grid grid;
        ASSERT_EQ(run_init(grid, config, mics, speakers).status, 0);
        ASSERT_EQ(grid.x_steps, 9);
        ASSERT_EQ(grid.z_steps, 7);
        ASSERT_EQ(grid.y_steps, 50);
        int checked = 0;
        for (int iz = 0; iz < grid.z_steps; ++iz) {
            for (int ix = 0; ix < grid.x_steps; ++ix) {
                const int c = ray_index(ix, iz, grid.x_steps);
                for (int iy = 0; iy < grid.y_steps; ++iy) {
                    // Each depth step lengthens the ray by 6 / 100 of its first point, so depth iy
                    // lies at the first point times 1 + iy * 0.06; the last one, 49, is at 3.94
                    // times.
                    const double h = 6.0 / 100.0;
                    const double px = (-20.0 + 5.0 * ix) * (1 + iy * h);
                    const double py = -100.0 * (1 + iy * h);
                    const double pz = (-15.0 + 5.0 * iz) * (1 + iy * h);
                    const vec3f p = grid.point(c, iy);
                    ASSERT_NEAR(p.x, px, 1e-3);
                    ASSERT_NEAR(p.y, py, 1e-3);
                    ASSERT_NEAR(p.z, pz, 1e-3);
                    const double pp = px * px + py * py + pz * pz;
                    auto length = [&](double ex, double ey, double ez, double plane_y) {
                        // Model 0 is the straight distance from the point to the element, with the
                        // element's y replaced by its array's plane.
                        if (model == 0)
                            return std::sqrt((px - ex) * (px - ex) + (py - plane_y) * (py - plane_y) +
                                             (pz - ez) * (pz - ez));
                        // Model 1 is the distance from the element to the plane through p at right
                        // angles to the line from the origin to p: |e.p - p.p| / |p|. The division
                        // is defined because y is at most -100 on this grid, so |p| is never 0.
                        return std::fabs(ex * px + ey * py + ez * pz - pp) / std::sqrt(pp);
                    };
                    const auto& s = speakers.speaker;
                    // The path from the speaker is the same for all microphones at a point, so it
                    // is computed once outside their loop.
                    const double t = length(s.x, s.y, s.z, speakers.plane_y);
                    for (int k = 0; k < mic_count; ++k) {
                        const auto& m = mics.mics[k];
                        const double samples = (length(m.x, m.y, m.z, mics.plane_y) + t) * 0.55976677;
                        const int d = grid.delays(c)[iy * 32 + k];
                        // Close to a whole number, single precision may land on the other side
                        // before truncation: 299.9999 gives 299, but 300.0001 gives 300. Such
                        // lengths only have to agree within one sample.
                        if (std::fabs(samples - std::round(samples)) < 1e-3) {
                            EXPECT_NEAR(d, samples, 1.0);
                        } else {
                            EXPECT_EQ(d, int(samples)) << "ray " << c << " depth " << iy << " mic " << k;
                            // Counts only the strict comparisons, so the check after the loops can
                            // tell whether the tolerant branch took over.
                            ++checked;
                        }
                    }
                }
            }
        }
        // Of 9 * 7 * 50 * 32 = 100800 delays, more than 99792 must have been compared exactly;
        // otherwise the test could pass on the loose branch alone.
        EXPECT_GT(checked, 9 * 7 * 50 * 32 * 99 / 100);
    }
}

// Every delay bit for bit as the formula reads, one microphone at a time in
// single precision (the grid computes several at once): both models, fewer
// microphones than 32 (the rest 0), and lengths in samples beyond 16 bits
// either way (saturated; beyond an int: the largest delay).
TEST(PointGridInit, DelaysEqualTheSinglePrecisionFormulaMicrophoneByMicrophone)
{
    // The scale factor alone pushes the lengths out of range, and its sign makes them negative;
    // the geometry stays the same in all cases.
    const struct {
        const char* what;
        int model;
        int num_mics;
        float samples_per_mm;
    } cases[] = {
        {"point to point", 0, 32, 0.55976677f},  {"point to plane", 1, 32, 0.55976677f},
        {"20 microphones", 0, 20, 0.55976677f},  {"beyond 16 bits", 0, 32, 40.0f},
        {"negative, beyond 16 bits", 1, 32, -40.0f}, {"beyond an int", 0, 32, 1e7f},
        {"beyond an int, negative", 1, 32, -1e7f},
    };
    scoped_work_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mic_array mics;
        speaker_array speakers;
        mics.plane_y = 1.5f;
        // All 32 positions are still filled in; only the count says how many of them are in use.
        mics.num_mics = c.num_mics;
        mics.samples_per_mm = c.samples_per_mm;
        speakers.plane_y = 4.0f;
        speakers.speaker = {2.0f, -3.0f, 12.0f, 0};
        for (int k = 0; k < mic_count; ++k) mics.mics[k].y = -0.5f * float(k % 3);
        gridConfig config = small_config(-20.0f, -15.0f, 300.0f);
        config.distance_type = c.model;
        point_grid grid;
        ASSERT_EQ(run_init(grid, config, mics, speakers).status, 0);
        const float f = c.samples_per_mm;
        const array_element& s = speakers.speaker;
        int mismatches = 0;
        for (int ray = 0; ray < grid.x_steps * grid.z_steps; ++ray)
            for (int iy = 0; iy < grid.y_steps; ++iy) {
                // The point is read back from the grid, so both sides start from the same float
                // and only the delay arithmetic is compared.
                const vec3f p = grid.point(ray, iy);
                const float pp = p.x * p.x + p.y * p.y + p.z * p.z;
                // The operations must stay in single precision and in this order: regrouping the
                // sums can change the last bit, and the comparison below allows no difference.
                auto length = [&](float ex, float ey, float ez, float plane_y) {
                    if (c.model == 0) {
                        const float dx = p.x - ex, dy = p.y - plane_y, dz = p.z - ez;
                        return std::sqrt(dx * dx + dy * dy + dz * dz);
                    }
                    return std::fabs(ex * p.x + ey * p.y + ez * p.z - pp) / std::sqrt(pp);
                };
                const float t = length(s.x, s.y, s.z, speakers.plane_y);
                for (int k = 0; k < mic_count; ++k) {
                    const array_element& m = mics.mics[k];
                    const float samples = (length(m.x, m.y, m.z, mics.plane_y) + t) * f;
                    // The range is tested before the cast, as -2^31 and 2^31 are exact in float. A
                    // length outside it becomes 32767 whatever its sign: -3e9 gives 32767, while
                    // -2e9 still fits an int and is clamped to -32768 on the next line.
                    long expected = samples >= -2147483648.0f && samples < 2147483648.0f ? long(samples) : 32767;
                    expected = std::clamp(expected, -32768l, 32767l);
                    // Every point keeps 32 slots however many microphones are in use, and the
                    // unused ones must read 0.
                    if (k >= c.num_mics) expected = 0;
                    const int d = grid.delays(ray)[iy * 32 + k];
                    // The counter grows on every mismatch, but only the first five are printed, so
                    // a broken formula does not flood the log with thousands of lines.
                    if (d != expected && ++mismatches <= 5)
                        ADD_FAILURE() << "ray " << ray << " depth " << iy << " mic " << k << ": " << d << " against "
                                      << expected << " (" << samples << ")";
                }
            }
        EXPECT_EQ(mismatches, 0);
    }
}

// Steps and y_start must be finite and not zero, since they serve as divisors; the minima and the
// range need only be finite.
TEST(PointGridInit, RefusesUnusableStepsAndExtentsNamingTheField)
{
    struct refusal_case {
        const char* field;
        float value;
        const char* rule;
    };
    const refusal_case cases[] = {
        {"xz_step", 0.0f, "a non-zero finite number"}, {"xz_step", nan_f, "a non-zero finite number"},
        {"xz_step", inf_f, "a non-zero finite number"}, {"y_step", 0.0f, "a non-zero finite number"},
        {"y_step", -inf_f, "a non-zero finite number"}, {"y_start", 0.0f, "a non-zero finite number"},
        {"y_start", nan_f, "a non-zero finite number"}, {"x_min", nan_f, "a finite number"},
        {"z_min", inf_f, "a finite number"},           {"y_range", nan_f, "a finite number"},
    };
    scoped_work_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
        // Each case starts from a valid configuration and spoils one field, so the message can
        // only be about that field.
        gridConfig config = default_config();
        const std::string field = c.field;
        if (field == "xz_step") config.xz_step = c.value;
        if (field == "y_step") config.y_step = c.value;
        if (field == "y_start") config.y_start = c.value;
        if (field == "x_min") config.x_min = c.value;
        if (field == "z_min") config.z_min = c.value;
        if (field == "y_range") config.y_range = c.value;
        point_grid grid;
        auto outcome = run_init(grid, config);
        EXPECT_EQ(outcome.status, 2);
        // The whole output is compared, so the refusal must come before the horizontal view line
        // is printed.
        EXPECT_EQ(outcome.out, "point_grid: ERROR: " + field + " must be " + c.rule + ", exiting ...\n");
        EXPECT_EQ(outcome.err, "");
    }
}

// The status tells which step failed: 2 for the rays, 111 for the distance type, 1 for the depth
// count and the ray tables. The last two cases break two things at once and so pin that order.
TEST(PointGridInit, EndsWithTheStatusOfTheStepThatFails)
{
    struct failure_case {
        const char* what;
        int distance_type;
        float x_min;
        float xz_step;
        float y_range;
        float y_step;
        int status;
        bool allocates;  // makes a real allocation attempt that must fail
    };
    // The counts behind some cases: 130 / -5 gives -51 columns; x_min -1e9 at step 1 gives
    // 2000000001 columns, which fits an int, but not once multiplied by the rows. A depth of 2e9
    // also fits, so the tables are really requested, at 2809 * 2e9 * 68 bytes or about 382 TB.
    const failure_case cases[] = {
        {"distance type 2", 2, -130.0f, 5.0f, 600.0f, 4.0f, 111, false},
        {"distance type -1", -1, -130.0f, 5.0f, 600.0f, 4.0f, 111, false},
        {"negative y_steps", 0, -130.0f, 5.0f, -600.0f, 4.0f, 1, false},
        {"negative y_steps from a negative step", 0, -130.0f, 5.0f, 600.0f, -4.0f, 1, false},
        {"y_steps beyond an int", 0, -130.0f, 5.0f, 3e9f, 1.0f, 1, false},
        {"y_steps infinite", 0, -130.0f, 5.0f, 1e30f, 1e-20f, 1, false},
        {"ray tables beyond the address space", 0, -130.0f, 5.0f, 2e9f, 1.0f, 1, true},
        {"negative x_steps", 0, -130.0f, -5.0f, 600.0f, 4.0f, 2, false},
        {"ray count beyond an int", 0, -1e9f, 1.0f, 600.0f, 4.0f, 2, false},
        {"x_steps beyond an int", 0, -1e20f, 1.0f, 600.0f, 4.0f, 2, false},
        {"distance type checked after the rays", 2, -130.0f, -5.0f, 600.0f, 4.0f, 2, false},
        {"distance type checked before the ray tables", 2, -130.0f, 5.0f, -600.0f, 4.0f, 111, false},
    };
    scoped_work_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Under the address sanitizer the failing allocation would end the whole test program, so
        // only the case that really allocates is left out.
        if (c.allocates && address_sanitizer) continue;
        gridConfig config = default_config();
        config.distance_type = c.distance_type;
        config.x_min = c.x_min;
        config.xz_step = c.xz_step;
        config.y_range = c.y_range;
        config.y_step = c.y_step;
        point_grid grid;
        auto outcome = run_init(grid, config);
        EXPECT_EQ(outcome.status, c.status);
        // rfind with position 0 matches only at the start, so this is a prefix test: the view line
        // comes first even in runs that fail later.
        EXPECT_EQ(outcome.out.rfind("Horizontal view: ", 0), 0u) << outcome.out;
        if (c.status == 111) {
            const std::string line = "point_grid: ERROR: distance type " + std::to_string(c.distance_type) +
                                     " not supported, exiting ...\n";
            EXPECT_NE(outcome.out.find(line), std::string::npos) << outcome.out;
            EXPECT_EQ(outcome.err, "");
        } else {
            // An impossible count gives the same message as a failed allocation, on the error
            // stream and without a line end.
            EXPECT_EQ(outcome.err, "point_grid : Out of memory!");
        }
    }
}

// Without a file or without a Settings node the values stay at 1.0 and 0. Once Settings exists, a
// key it lacks reads as 0 instead, so a file with only the offset gives an upscale of 0.0. A file
// that cannot be parsed, or an offset too large for an int, ends init with status 12.
TEST(PointGridInit, ReadsTheOverlaySettingsOfTheWorkingDirectory)
{
    struct overlay_case {
        const char* what;
        const char* yaml;  // nullptr: no file
        float upscale;
        int offset;
        int status;
    };
    const overlay_case cases[] = {
        {"no file", nullptr, 1.0f, 0, 0},
        {"both values", "%YAML:1.0\nSettings:\n  Overlay_Upscale: 1.5\n  Overlay_Offset: 20\n", 1.5f, 20, 0},
        {"negative offset", "%YAML:1.0\nSettings:\n  Overlay_Upscale: 2.25\n  Overlay_Offset: -3\n", 2.25f, -3, 0},
        {"no YAML directive", "Settings:\n  Overlay_Upscale: 1.5\n", 1.0f, 0, 12},
        {"empty file", "", 1.0f, 0, 12},
        {"Settings lacking Overlay_Upscale", "%YAML:1.0\nSettings:\n  Overlay_Offset: 20\n", 0.0f, 20, 0},
        {"Settings lacking both", "%YAML:1.0\nSettings:\n  Other: 4\n", 0.0f, 0, 0},
        {"no Settings node", "%YAML:1.0\nCalibration:\n  Overlay_Upscale: 3.0\n", 1.0f, 0, 0},
        {"integer scale", "%YAML:1.0\nSettings:\n  Overlay_Upscale: 2\n  Overlay_Offset: 5\n", 2.0f, 5, 0},
        {"unbalanced brackets", "%YAML:1.0\nSettings: [1, 2\n", 1.0f, 0, 12},
        {"text where a number belongs", "%YAML:1.0\nSettings:\n  Overlay_Upscale: wide\n", 0.0f, 0, 0},
        {"offset beyond an int", "%YAML:1.0\nSettings:\n  Overlay_Offset: 1.0e12\n", 1.0f, 0, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, unlike in the other tests, so that no case finds the overlay
        // file of the one before.
        scoped_work_dir dir;
        // A null pointer writes nothing, while the empty string still creates an empty file; the
        // two cases expect different statuses.
        if (c.yaml) test_support::write_text(dir.file("overlay_calibration.yaml"), c.yaml);
        point_grid grid;
        auto outcome = run_init(grid, small_config(-5.0f, -5.0f, 8.0f));
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err, "");
        // The values are compared only after success; the ones listed beside status 12 are
        // placeholders.
        if (c.status == 0) {
            EXPECT_EQ(grid.overlay_upscale, c.upscale);
            EXPECT_EQ(grid.overlay_offset, c.offset);
        } else {
            EXPECT_NE(outcome.out.find("point_grid: ERROR: overlay_calibration.yaml cannot be read ("),
                      std::string::npos)
                << outcome.out;
        }
    }
}

// A run's workers share the grid that init built once: each further worker
// prints init's lines (print_set_up) and its workspace and volume read the
// one delay table and overlay values (the overlay file is read once: a
// change after init reaches no worker).
TEST(PointGridInit, WorkersShareTheOneGridInitBuilt)
{
    scoped_work_dir dir;
    test_support::write_text(dir.file("overlay_calibration.yaml"),
                             "%YAML:1.0\nSettings:\n  Overlay_Upscale: 2.5\n  Overlay_Offset: 7\n");
    for (const int distance_type : {0, 1}) {
        SCOPED_TRACE(distance_type);
        gridConfig config = small_config(-5.0f, -5.0f, 8.0f);
        config.distance_type = distance_type;
        point_grid built;
        const auto outcome = run_init(built, config);
        ASSERT_EQ(outcome.status, 0) << outcome.out;
        // The lines are captured again so that the repeated output can be compared with init's
        // own, byte for byte, for both delay models.
        testing::internal::CaptureStdout();
        built.print_set_up();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), outcome.out);

        const auto grid = std::make_shared<const point_grid>(std::move(built));
        // Init would end with status 12 on this text, so a workspace or volume that read the file
        // again could not show 2.5 and 7 below.
        test_support::write_text(dir.file("overlay_calibration.yaml"), "not a file storage");
        std::vector<beamform_workspace> workspaces;
        std::vector<frame_volume> volumes;
        for (int i = 0; i < 3; ++i) {
            workspaces.emplace_back(grid);
            volumes.emplace_back(grid);
            // Compares addresses, not values: a copied delay table would hold equal numbers and
            // still fail.
            EXPECT_EQ(workspaces.back().grid().delays(0), grid->delays(0));
            EXPECT_EQ(&volumes.back().grid(), grid.get());
            EXPECT_EQ(volumes.back().grid().overlay_upscale, 2.5f);
            EXPECT_EQ(volumes.back().grid().overlay_offset, 7);
        }
        // The local pointer, three workspaces and three volumes make 7 owners, so each object
        // keeps the grid alive itself and no stray reference remains.
        EXPECT_EQ(grid.use_count(), 7);
        // Puts the valid settings back, because the next distance type runs init again in the same
        // directory.
        test_support::write_text(dir.file("overlay_calibration.yaml"),
                                 "%YAML:1.0\nSettings:\n  Overlay_Upscale: 2.5\n  Overlay_Offset: 7\n");
    }
}

// A position is followed along its ray back to the first depth: (-260, -200) scaled by 100 / 200
// gives x = -130, column 0, and its depth index is (200 - 100) / 4 = 25. The result holds column,
// depth and row in x, y and z.
TEST(GridLookup, WorkedPositionsGiveTheirIndices)
{
    struct lookup_case {
        vec3f p;
        vec3f idx;
    };
    const lookup_case cases[] = {
        {{0.0f, -100.0f, 0.0f}, {26.0f, 0.0f, 26.0f}},
        {{0.0f, -200.0f, 0.0f}, {26.0f, 25.0f, 26.0f}},
        {{-260.0f, -200.0f, 0.0f}, {0.0f, 25.0f, 26.0f}},
        {{130.0f, -100.0f, -130.0f}, {52.0f, 0.0f, 0.0f}},
    };
    scoped_work_dir dir;
    point_grid grid;
    ASSERT_EQ(run_init(grid, default_config()).status, 0);
    for (const auto& c : cases) {
        vec3f idx;
        grid.get_array_index(c.p, idx);
        expect_vec_near(idx, c.idx.x, c.idx.y, c.idx.z, 1e-4);
    }
}

// The lookup must invert point() on a grid with different column and row counts, 13 and 9, so
// mixing up the two axes shows.
TEST(GridLookup, GridPointsMapBackToTheirIndices)
{
    scoped_work_dir dir;
    point_grid grid;
    ASSERT_EQ(run_init(grid, small_config(-30.0f, -20.0f, 600.0f)).status, 0);
    for (int ix = 0; ix < grid.x_steps; ++ix)
        for (int iz = 0; iz < grid.z_steps; ++iz)
            for (int iy = 0; iy < grid.y_steps; iy += 7) {
                vec3f idx;
                // Every seventh depth, 0 to 147, covers the whole length of a ray at a fraction of
                // the cost.
                grid.get_array_index(grid.point(ray_index(ix, iz, grid.x_steps), iy), idx);
                expect_vec_near(idx, ix, iy, iz, 1e-3);
            }

    // The array plane and the origin have no ray.
    for (vec3f p : {vec3f{10.0f, 0.0f, 5.0f}, vec3f{0.0f, 0.0f, 0.0f}}) {
        vec3f idx;
        grid.get_array_index(p, idx);
        // At y = 0 no scaling reaches the first depth. One non-finite component is enough, so
        // callers have to check all three before using the result as an index.
        EXPECT_FALSE(std::isfinite(idx.x) && std::isfinite(idx.y) && std::isfinite(idx.z));
    }
}
