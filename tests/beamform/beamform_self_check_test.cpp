// The start-up check of the beamformer's vector paths: on this processor the
// real paths agree and the widest is kept silently; a path made to differ by a
// single bit is refused with a warning and the next narrower one is used.
#include <gtest/gtest.h>

#include <math.h>

#include <cstring>
#include <string>

#include "beamform/beamform_self_check.h"

namespace {

// What the stand-in calls below make differ: a bit per path, and the logf.
unsigned broken_paths = 0;
bool broken_logf = false;
bool flip_logc = false;  // flip a bit of env_logc instead of env_lin

unsigned bit_of(beamform_path path) { return 1u << int(path); }

bool every_path_available(beamform_path) { return true; }
bool only_avx2_available(beamform_path path) { return path != beamform_path::avx512; }
bool logf_allowed() { return true; }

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
    if (broken_paths & bit_of(path)) flip_low_bit(flip_logc ? frame.env_logc[17] : frame.env_lin[17]);
}

void stand_in_logfs(beamform_path, const float* x, float* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) out[i] = logf(x[i]);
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

const std::string avx512_falls_back =
    "WARNING: the AVX-512 beamformer differs from the portable one on this processor, falling back to AVX2\n";
const std::string avx2_falls_back =
    "WARNING: the AVX2 beamformer differs from the portable one on this processor, falling back to portable\n";
const std::string logf_falls_back =
    "WARNING: the vector logf differs from the C library's on this processor, falling back to logf\n";

}  // namespace

TEST(BeamformSelfCheck, RealPathsAgreeAndTheWidestIsKeptSilently)
{
    testing::internal::CaptureStdout();
    const beamform_setting setting = checked_beamform_setting();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(setting.path, best_beamform_path());
    EXPECT_EQ(setting.vector_logf,
              vector_logf_matches_library() && beamform_path_available(beamform_path::avx2));
}

TEST(BeamformSelfCheck, APathThatDiffersFallsBackToTheNextWithAWarning)
{
    const unsigned avx512 = bit_of(beamform_path::avx512), avx2 = bit_of(beamform_path::avx2);
    const forced_case cases[] = {
        {"AVX-512 differs", every_path_available, avx512, false, false, beamform_path::avx2, true, avx512_falls_back},
        {"AVX-512 differs in env_logc", every_path_available, avx512, false, true, beamform_path::avx2, true,
         avx512_falls_back},
        {"both differ", every_path_available, avx512 | avx2, false, false, beamform_path::portable, true,
         avx512_falls_back + avx2_falls_back},
        {"only AVX2, which differs", only_avx2_available, avx2, false, false, beamform_path::portable, true,
         avx2_falls_back},
        {"AVX2 differs, AVX-512 agrees", every_path_available, avx2, false, false, beamform_path::avx512, true, ""},
        {"the vector logf differs", every_path_available, 0, true, false, beamform_path::avx512, false,
         logf_falls_back},
    };
    for (const forced_case& c : cases) {
        SCOPED_TRACE(c.what);
        broken_paths = c.broken;
        broken_logf = c.logf_broken;
        flip_logc = c.logc;
        beamform_check_calls calls;
        calls.available = c.available;
        calls.kernel = stand_in_kernel;
        calls.logfs = stand_in_logfs;
        calls.vector_logf_allowed = logf_allowed;
        testing::internal::CaptureStdout();
        const beamform_setting setting = checked_beamform_setting(calls);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_output);
        EXPECT_EQ(setting.path, c.expected_path);
        EXPECT_EQ(setting.vector_logf, c.expected_vector_logf);
    }
    broken_paths = 0;
    broken_logf = false;
}
