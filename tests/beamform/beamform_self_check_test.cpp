// The start-up choice of the beamformer's path: on this processor the real
// paths agree and one of them is chosen silently; a path made to differ by a
// single bit is refused with a warning; of the exact paths the quickest on
// the timed grid is used, or the one ECHO_IMAGER_BEAMFORMER names.
#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <string>

#include "beamform/beamform_self_check.h"

namespace {

// What the stand-in calls below make differ: a bit per path, and the logf.
unsigned broken_paths = 0;
bool broken_logf = false;
// Has an effect only while a bit is set in broken_paths.
bool flip_logc = false;  // flip a bit of env_logc instead of env_lin

// Gives every path its own bit, so that a set of broken paths fits in one unsigned: with AVX2 as 1
// and AVX-512 as 2, both broken is 2 | 4 = 6.
unsigned bit_of(beamform_path path) { return 1u << int(path); }

// May claim paths the processor lacks, because stand_in_kernel runs the portable code whichever
// path it is asked for.
bool every_path_available(beamform_path) { return true; }
bool only_avx2_available(beamform_path path) { return path != beamform_path::avx512; }
bool logf_allowed() { return true; }

void stand_in_kernel(beamform_path path, const beamform_frame& frame);
void stand_in_logfs(beamform_path, const float* x, float* out, std::size_t count);

// Stand-in timings, seconds per path (portable, AVX2, AVX-512).
double timings[3] = {3.0, 1.0, 2.0};
// Indexes by the enum's value, so the order of timings has to follow that of beamform_path.
double stand_in_seconds(beamform_path path, const beamform_frame&) { return timings[int(path)]; }
const char* no_request() { return nullptr; }
const char* request = nullptr;
// Null stands for no request; the pointer is handed out as it is, so whatever request points to
// must outlive the check.
const char* stand_in_request() { return request; }
bool no_report() { return false; }
bool report() { return true; }

// Replaces the processor, the clock and the environment with the globals above, which makes the
// outcome the same on every machine. Tests then override single members, such as available or
// report, on the returned copy.
beamform_check_calls stand_in_calls()
{
    beamform_check_calls calls;
    calls.available = every_path_available;
    calls.kernel = stand_in_kernel;
    calls.logfs = stand_in_logfs;
    calls.vector_logf_allowed = logf_allowed;
    calls.seconds = stand_in_seconds;
    calls.requested = stand_in_request;
    calls.report = no_report;
    return calls;
}

// Makes the smallest change a float can have, which a comparison with a tolerance would let
// through: 1.0f, 0x3f800000, becomes 0x3f800001. The bits are copied with memcpy because reading a
// float through an unsigned pointer is undefined behaviour.
void flip_low_bit(float& v)
{
    unsigned u;
    std::memcpy(&u, &v, sizeof u);
    u ^= 1u;
    std::memcpy(&v, &u, sizeof u);
}

// Every "path" computes with the portable kernel, which this processor has;
// a broken one then changes one float of one point.
void stand_in_kernel(beamform_path path, const beamform_frame& frame)
{
    beamform(beamform_path::portable, frame);
    // Only one of the two outputs is altered, so a check that compared env_lin alone would miss
    // the flip_logc case. The frame needs at least 18 values in the array that is changed.
    if (broken_paths & bit_of(path)) flip_low_bit(flip_logc ? frame.env_logc[17] : frame.env_lin[17]);
}

void stand_in_logfs(beamform_path, const float* x, float* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = logf(x[i]);
    // Index count / 2 lies inside the block for any count from 1 up; a count of 0 must not come
    // here with broken_logf set.
    if (broken_logf) flip_low_bit(out[count / 2]);
}

struct forced_case {
    const char* what;
    bool (*available)(beamform_path);
    unsigned broken;
    bool logf_broken;
    bool logc;
    beamform_path expected_path;
    bool expected_vector_logf;
    std::string expected_output;
};

// These texts are strings rather than literals so that a row can join two with +; the AVX-512
// warning comes first when both paths differ.
const std::string avx512_falls_back =
    "WARNING: the AVX-512 beamformer differs from the portable one on this processor, not using it\n";
const std::string avx2_falls_back =
    "WARNING: the AVX2 beamformer differs from the portable one on this processor, not using it\n";
const std::string logf_falls_back =
    "WARNING: the vector logf differs from the C library's on this processor, falling back to logf\n";

}  // namespace

TEST(BeamformSelfCheck, RealPathsAgreeAndTheQuickestIsChosenSilently)
{
    beamform_check_calls calls;
    // Keeps an ECHO_IMAGER_BEAMFORMER set in the environment of the test run from forcing a path;
    // the members not assigned here keep their defaults.
    calls.requested = no_request;
    calls.report = no_report;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const beamform_setting setting = checked_beamform_setting(calls);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(beamform_path_available(setting.path));
    EXPECT_FALSE(setting.forced);
    EXPECT_EQ(setting.vector_logf,
              vector_logf_matches_library() && beamform_path_available(beamform_path::avx2));
    // Every available path was timed (when there is a choice), and the chosen one is the quickest.
    if (best_beamform_path() != beamform_path::portable)
        for (beamform_path path : {beamform_path::portable, beamform_path::avx2, beamform_path::avx512}) {
            SCOPED_TRACE(beamform_path_name(path));
            EXPECT_EQ(setting.seconds[int(path)] > 0.0, beamform_path_available(path));
            // A path that is not available has no positive time, so comparing the chosen path's
            // time with it would fail.
            if (beamform_path_available(path)) {
                EXPECT_LE(setting.seconds[int(setting.path)], setting.seconds[int(path)]);
            }
        }
}

TEST(BeamformSelfCheck, APathThatDiffersIsLeftOutWithAWarning)
{
    const unsigned avx512 = bit_of(beamform_path::avx512), avx2 = bit_of(beamform_path::avx2);
    // The kernels and the logf are judged separately: with both vector kernels broken the path
    // falls back to portable while vector_logf stays true, and a broken logf leaves AVX2 chosen.
    // The usual timings of 3, 1 and 2 s decide among the paths that remain, so without AVX2 the
    // choice is AVX-512.
    const forced_case cases[] = {
        {"AVX-512 differs", every_path_available, avx512, false, false, beamform_path::avx2, true, avx512_falls_back},
        {"AVX-512 differs in env_logc", every_path_available, avx512, false, true, beamform_path::avx2, true,
         avx512_falls_back},
        {"both differ", every_path_available, avx512 | avx2, false, false, beamform_path::portable, true,
         avx512_falls_back + avx2_falls_back},
        {"only AVX2, which differs", only_avx2_available, avx2, false, false, beamform_path::portable, true,
         avx2_falls_back},
        {"AVX2 differs, AVX-512 agrees", every_path_available, avx2, false, false, beamform_path::avx512, true,
         avx2_falls_back},
        {"the vector logf differs", every_path_available, 0, true, false, beamform_path::avx2, false,
         logf_falls_back},
    };
    for (const forced_case& c : cases) {
        SCOPED_TRACE(c.what);
        broken_paths = c.broken;
        broken_logf = c.logf_broken;
        flip_logc = c.logc;
        beamform_check_calls calls = stand_in_calls();
        calls.available = c.available;
        testing::internal::CaptureStdout();
        const beamform_setting setting = checked_beamform_setting(calls);
        // Compares the whole output, so an extra or repeated warning fails as well as a missing
        // one.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_output);
        EXPECT_EQ(setting.path, c.expected_path);
        EXPECT_EQ(setting.vector_logf, c.expected_vector_logf);
    }
    // flip_logc needs no reset, as the last row leaves it false.
    broken_paths = 0;
    broken_logf = false;
}

TEST(BeamformSelfCheck, TheQuickestExactPathIsChosen)
{
    const struct {
        double seconds[3];
        unsigned broken;
        beamform_path expected;
    } cases[] = {
        {{3.0, 1.0, 2.0}, 0, beamform_path::avx2},
        {{3.0, 2.0, 1.0}, 0, beamform_path::avx512},
        {{1.0, 2.0, 3.0}, 0, beamform_path::portable},
        {{3.0, 1.0, 2.0}, bit_of(beamform_path::avx2), beamform_path::avx512},  // quickest, but not exact
        {{2.0, 2.0, 2.0}, 0, beamform_path::portable},                          // a tie: the first timed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.expected) << " broken " << c.broken);
        // Has to come before the check, since stand_in_seconds reads the global array.
        std::memcpy(timings, c.seconds, sizeof timings);
        broken_paths = c.broken;
        testing::internal::CaptureStdout();
        const beamform_setting setting = checked_beamform_setting(stand_in_calls());
        // Ends the capture, which must happen before the next row starts one; the warning of the
        // broken row is dropped here.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(setting.path, c.expected);
        EXPECT_FALSE(setting.forced);
        for (beamform_path path : {beamform_path::portable, beamform_path::avx2, beamform_path::avx512})
            EXPECT_EQ(setting.seconds[int(path)], (c.broken & bit_of(path)) ? -1.0 : c.seconds[int(path)]);
    }
    // The other tests count on these values; the report test spells them out in microseconds.
    const double usual[3] = {3.0, 1.0, 2.0};
    std::memcpy(timings, usual, sizeof timings);
    broken_paths = 0;
}

TEST(BeamformSelfCheck, ECHO_IMAGER_BEAMFORMERForcesAnExactPath)
{
    // Case and the hyphen do not matter in a name. Forcing AVX-512 or portable wins over the
    // quicker AVX2, while auto, an empty value, an unknown name and an inexact path all end in the
    // choice by speed, with an error text for the last two.
    const struct {
        const char* value;
        unsigned broken;
        beamform_path expected;
        bool forced;
        std::string error;
    } cases[] = {
        {"avx512", 0, beamform_path::avx512, true, ""},
        {"AVX-512", 0, beamform_path::avx512, true, ""},
        {"AVX2", 0, beamform_path::avx2, true, ""},
        {"portable", 0, beamform_path::portable, true, ""},
        {"auto", 0, beamform_path::avx2, false, ""},
        {"", 0, beamform_path::avx2, false, ""},
        {"sse9", 0, beamform_path::avx2, false,
         "ECHO_IMAGER_BEAMFORMER=sse9: not a path (portable, avx2, avx512 or auto), choosing by speed\n"},
        {"avx512", bit_of(beamform_path::avx512), beamform_path::avx2, false,
         "ECHO_IMAGER_BEAMFORMER=avx512: the AVX-512 beamformer is not exact on this processor, choosing by "
         "speed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        request = c.value;
        broken_paths = c.broken;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const beamform_setting setting = checked_beamform_setting(stand_in_calls());
        testing::internal::GetCapturedStdout();
        // Complaints about the request go to the error stream, unlike the warnings about differing
        // paths, which go to standard output.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(setting.path, c.expected);
        EXPECT_EQ(setting.forced, c.forced);
    }
    // Not available on the processor.
    request = "avx512";
    // broken_paths still marks AVX-512 from the last row, so the expected message also shows that
    // a missing path is reported as not available rather than as not exact.
    beamform_check_calls calls = stand_in_calls();
    calls.available = only_avx2_available;
    testing::internal::CaptureStderr();
    const beamform_setting setting = checked_beamform_setting(calls);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ECHO_IMAGER_BEAMFORMER=avx512: the AVX-512 beamformer is not available on this processor, choosing "
              "by speed\n");
    EXPECT_EQ(setting.path, beamform_path::avx2);
    request = nullptr;
    broken_paths = 0;
}

TEST(BeamformSelfCheck, TheReportNamesThePathOnTheErrorStreamOnly)
{
    // The times are in seconds and the report in microseconds, so 3.0 is printed as 3000000.0.
    beamform_check_calls calls = stand_in_calls();
    calls.report = report;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    checked_beamform_setting(calls);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "beamformer: AVX2 (fastest exact path; timed grid: portable 3000000.0 us, AVX2 1000000.0 us, AVX-512 "
              "2000000.0 us), vector logf\n");
    // A forced path is reported with the variable's name in place of the timed grid.
    request = "AVX-512";
    testing::internal::CaptureStderr();
    checked_beamform_setting(calls);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "beamformer: AVX-512 (forced by ECHO_IMAGER_BEAMFORMER), vector logf\n");
    request = nullptr;
}

TEST(BeamformSelfCheck, PathNames)
{
    beamform_path path = beamform_path::portable;
    // Starts as true so that the checks in the loop prove it is cleared, not merely left alone.
    bool unknown = true;
    for (const char* none : {"", "auto", "AUTO"}) {
        EXPECT_FALSE(beamform_path_named(none, path, unknown)) << none;
        EXPECT_FALSE(unknown) << none;
    }
    EXPECT_FALSE(beamform_path_named(nullptr, path, unknown));
    // Part of a name is not enough, and unknown, false after the loop, has to turn true; that is
    // what tells a wrong name from no request, as both return false.
    EXPECT_FALSE(beamform_path_named("avx", path, unknown));
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(beamform_path_named("Avx512", path, unknown));
    // path started as portable, so this value can only have come from the call.
    EXPECT_EQ(path, beamform_path::avx512);
}
