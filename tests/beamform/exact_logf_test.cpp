// The beamformer's vector logf against the C library's logf, bit for bit: on
// the values that take other roads on every path, and on every float it
// computes itself.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "beamform/beamform_kernels.h"
#include "beamform/exact_logf.h"
#include "instruction_set_paths.h"

using path_test::all_paths;
using path_test::path_name;
using path_test::sanitized;

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

constexpr std::uint32_t one_bits = 0x3f800000;
constexpr std::uint32_t infinity_bits = 0x7f800000;

class VectorLogf : public path_test::path_fixture {};

// Reports the first few floats whose result differs from logf's.
void expect_logf(const std::vector<float>& x, const std::vector<float>& out)
{
    int mismatches = 0;
    for (std::size_t i = 0; i < x.size() && mismatches < 5; ++i)
        if (bits(out[i]) != bits(logf(x[i]))) {
            ADD_FAILURE() << "x = " << x[i] << " (0x" << std::hex << bits(x[i]) << std::dec << "): " << out[i]
                          << ", logf gives " << logf(x[i]);
            ++mismatches;
        }
}

}  // namespace

// The edges of the vector range and the values left to logf (below 1,
// negative, zeros, subnormals, infinities, NaNs with payloads), mixed in one
// block with values of the range, and a sparse sample of the whole range.
TEST_P(VectorLogf, EqualsLogfOnSpecialValuesAndASample)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x = {1.0f, nextafterf(1.0f, 2.0f), nextafterf(1.0f, 0.0f), 2.0f, nextafterf(2.0f, 0.0f),
                            1.5f, 0x1.66p0f, std::numeric_limits<float>::max(), nextafterf(inf, 0.0f), inf, -inf,
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                            from_bits(0x7f800001), from_bits(0xffc01234), 0.5f, 0.7f, 1e-30f, 0.0f, -0.0f, -1.0f,
                            -2.0f, std::numeric_limits<float>::denorm_min(), from_bits(0x007fffff),
                            std::numeric_limits<float>::min(), -std::numeric_limits<float>::denorm_min(), 3.0f};
    for (std::uint32_t u = one_bits; u < infinity_bits; u += 4099) x.push_back(from_bits(u));
    x.push_back(7.0f);  // a count that is no multiple of 8
    std::vector<float> out(x.size());
    exact_logfs(GetParam(), x.data(), out.data(), x.size());
    expect_logf(x, out);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, VectorLogf,
                         testing::Values(beamform_path::portable, beamform_path::avx2, beamform_path::avx512),
                         path_name);

// The proof behind the vector logf: for every float from 1 up to infinity and
// every NaN it returns logf's float. Trips when the C library's logf changes.
TEST(VectorLogfProof, EqualsLogfForEveryFloatFromOne)
{
    if (sanitized) GTEST_SKIP() << "the exhaustive check of 2^30 floats runs in the normal build (too slow here)";
    if (!beamform_path_available(beamform_path::avx2))
        GTEST_SKIP() << "this processor (or build) has no AVX2 and FMA: the vector logf is never used";
    if (!vector_logf_matches_library())
        GTEST_SKIP() << "the vector logf is not used with this C library: it is checked against glibc 2.36 only";
    // The floats from 1 to infinity, then the NaNs of either sign.
    const auto input = [](std::uint64_t n) {
        constexpr std::uint64_t range = infinity_bits - one_bits + 1;
        constexpr std::uint64_t nans = (std::uint64_t(1) << 23) - 1;
        if (n < range) return std::uint32_t(one_bits + n);
        n -= range;
        return n < nans ? std::uint32_t(infinity_bits + 1 + n) : std::uint32_t(0xff800001u + (n - nans));
    };
    constexpr std::uint64_t total = (infinity_bits - one_bits + 1) + 2 * ((std::uint64_t(1) << 23) - 1);
    constexpr std::uint64_t chunk = 4096;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> mismatches{0};
    std::atomic<std::uint32_t> first_bad{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w)
        workers.emplace_back([&] {
            float x[chunk];
            float out[chunk];
            std::uint64_t bad = 0;
            for (std::uint64_t begin; (begin = next.fetch_add(chunk)) < total;) {
                const std::size_t count = std::size_t(std::min(chunk, total - begin));
                for (std::size_t i = 0; i < count; ++i) x[i] = from_bits(input(begin + i));
                exact_logfs(beamform_path::avx2, x, out, count);
                for (std::size_t i = 0; i < count; ++i)
                    if (bits(out[i]) != bits(logf(x[i])) && bad++ == 0) first_bad = bits(x[i]);
            }
            mismatches += bad;
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(mismatches.load(), 0u) << "e.g. x = 0x" << std::hex << first_bad.load();
}
