/*
 * Checks two band-pass filters that take a table of integer samples, one row per channel, and
 * store filtered floats from column 0 on, leaving out a given number of start-up samples. Gains
 * are measured with tones and a constant input, and the exact arithmetic is compared with a scalar
 * cascade written out here. Further tests cover the returned count and the path with the filter
 * switched off. Output tables are filled with a marker value beforehand, so a store outside the
 * expected columns can be seen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

#include "signal/bp_iir.h"

namespace {

using in_ptr = std::unique_ptr<int[][channel_samples]>;
using out_ptr = std::unique_ptr<float[][channel_samples]>;
using filter_fn = int (*)(int (*)[channel_samples], float (*)[channel_samples], unsigned int,
                          unsigned int, bool);

constexpr double fs = 192000.0;  // Hz
// Exactly representable as a float, so the tests can compare for equality.
constexpr float untouched = -12345.5f;

// make_unique zeroes the table, so rows that a test does not fill are silent channels.
in_ptr make_in()
{
    return std::make_unique<int[][channel_samples]>(mic_count);
}

// rows = mic_count plus one guard row after the table
out_ptr make_out()
{
    out_ptr t = std::make_unique<float[][channel_samples]>(mic_count + 1);
    for (int c = 0; c <= mic_count; ++c)
        for (int k = 0; k < channel_samples; ++k)
            t[c][k] = untouched;
    return t;
}

// Row of a sampled cosine of frequency f (Hz), amplitude a, rounded to integers.
void fill_tone(int* row, double f, double a)
{
    // A cosine is needed for the 96 kHz tone: at half the sampling rate it alternates between +a
    // and -a, while a sine would be 0 at every sample.
    for (int k = 0; k < channel_samples; ++k)
        row[k] = static_cast<int>(std::lround(a * std::cos(2.0 * std::numbers::pi * f * k / fs)));
}

// Amplitude of the component at f in row[0 .. n-1]; n spans whole periods of f.
double tone_amplitude(const float* row, int n, double f)
{
    // Correlates the row with a rotating phasor, a single bin of a Fourier transform. Over whole
    // periods the mirror component at -f sums to zero, which is why n must fit the tone.
    std::complex<double> sum = 0.0;
    for (int k = 0; k < n; ++k)
        sum += static_cast<double>(row[k]) *
               std::polar(1.0, -2.0 * std::numbers::pi * f * k / fs);
    // A real tone splits evenly between +f and -f, hence the factor 2. At 0 and fs / 2 the two
    // coincide: a constant 5 sums to 5 n and must give 5, not 10.
    const double scale = (f == 0.0 || f == fs / 2) ? 1.0 : 2.0;
    return scale * std::abs(sum) / n;
}

// A ratio of 0 gives minus infinity, which still passes a "less than" check; a negative ratio
// gives NaN, which fails any comparison.
double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// One channel through one cascade, written out plainly from the section equations.
struct section {
    // The leading coefficients of numerator and denominator are 1 and not stored; g scales the
    // section's input.
    float g, b1, b2, a1, a2;
};
// Each section keeps its last two w values, starting from 0, and the first section's output is the
// second's input. The result is compared bit for bit, and float sums depend on their grouping, so
// rearranging the terms can change the last bit.
void reference_cascade(const section (&s)[2], const int* in, float* out, int n)
{
    float w1[2] = {0.0f, 0.0f}, w2[2] = {0.0f, 0.0f};
    for (int k = 0; k < n; ++k) {
        float x = static_cast<float>(in[k]);
        for (int i = 0; i < 2; ++i) {
            const float w = s[i].g * x - s[i].a1 * w1[i] - s[i].a2 * w2[i];
            const float y = w + s[i].b1 * w1[i] + s[i].b2 * w2[i];
            // w2 takes the old w1 before w1 is overwritten; swapped, both would hold the newest
            // value.
            w2[i] = w1[i];
            w1[i] = w;
            x = y;
        }
        out[k] = x;
    }
}
constexpr section bp1_ref[2] = {{5.38663387f, -1.9905113f, 1.0f, -0.00281674811f, 0.223782808f},
                                {0.0358934402f, -1.94639564f, 1.0f, -0.989884853f, 0.795331299f}};
// With b1 = 0 and b2 = -1 each section subtracts the w of two samples earlier, which cancels both
// a constant and an alternating signal: the zeros at 0 Hz and 96 kHz.
constexpr section bp2_ref[2] = {{0.147039846f, 0.0f, -1.0f, -0.668470621f, 0.799374461f},
                                {0.147039846f, 0.0f, -1.0f, -0.260970831f, 0.787620842f}};

struct named_filter {
    const char* name;
    filter_fn fn;
    const section (*ref)[2];
};
// Two tests choose their expected gains by index, so bp_iir_bp1 has to stay first.
const named_filter filters[] = {{"bp_iir_bp1", bp_iir_bp1, &bp1_ref},
                                {"bp_iir_bp2", bp_iir_bp2, &bp2_ref}};

}  // namespace

// Magnitude response measured through the filter code: a tone per channel,
// its steady-state amplitude over 1920 samples (whole periods of every tone)
// after 128 samples of start-up.
TEST(BandPassFilters, MagnitudeResponseMatchesTheDesignTable)
{
    // Only a marker for the table: these rows must measure below -120 dB, not near -1000, because
    // float rounding may leave a residue.
    constexpr double zero = -1000.0;  // a transmission zero
    struct response_row {
        double f;
        double bp1_db, bp2_db;
    };
    const response_row table[] = {
        {0.0, -80.0, zero},    {10000.0, -58.7, -44.4}, {20000.0, -24.8, -28.9},
        {30000.0, -1.0, -13.4}, {35000.0, -0.6, -3.0},  {40000.0, -1.0, 0.0},
        {45000.0, -0.7, -3.0},  {50000.0, -0.3, -12.2}, {96000.0, -1.0, zero},
    };
    constexpr double a = 300000.0;
    // 2048 - 128 leaves 1920 samples, or 10 ms, which holds whole periods of any multiple of 100
    // Hz: 100 periods at 10 kHz, 960 at 96 kHz.
    constexpr unsigned int skip = 128;
    auto in = make_in();
    const int rows = static_cast<int>(std::size(table));
    for (int r = 0; r < rows; ++r)
        fill_tone(in[r], table[r].f, a);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(filters[pass].name);
        auto out = make_out();
        ASSERT_EQ(filters[pass].fn(in.get(), out.get(), skip, channel_samples, true), 1920);
        for (int r = 0; r < rows; ++r) {
            SCOPED_TRACE(testing::Message() << table[r].f << " Hz");
            const double expected = pass == 0 ? table[r].bp1_db : table[r].bp2_db;
            const double measured = db(tone_amplitude(out[r], 1920, table[r].f) / a);
            if (expected == zero)
                EXPECT_LT(measured, -120.0);
            else
                EXPECT_NEAR(measured, expected, 0.1);
        }
    }
}

// A 40 kHz tone after the start-up: peak amplitude A through bp_iir_bp2,
// about 0.89 A through bp_iir_bp1.
TEST(BandPassFilters, FortyKilohertzToneLeavesWithItsPassBandGain)
{
    constexpr double a = 200000.0;
    auto in = make_in();
    for (int c = 0; c < mic_count; ++c)
        fill_tone(in[c], 40000.0, a);
    // 0.89 is the -1.0 dB that the response table lists for bp_iir_bp1 at 40 kHz.
    const double gains[] = {0.89, 1.0};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(filters[pass].name);
        auto out = make_out();
        ASSERT_EQ(filters[pass].fn(in.get(), out.get(), 150, channel_samples, true), 1898);
        for (int c = 0; c < mic_count; ++c) {
            float peak = 0.0f;
            for (int k = 0; k < 1898; ++k)
                peak = std::max(peak, std::fabs(out[c][k]));
            EXPECT_NEAR(peak / a, gains[pass], 0.005) << "channel " << c;
        }
    }
}

// DC: bp_iir_bp2 has a zero there and its output decays towards 0;
// bp_iir_bp1 settles at 80 dB below the input.
TEST(BandPassFilters, ConstantInputDecaysThroughBp2AndIsAttenuated80DbByBp1)
{
    constexpr int level = -390625;  // a channel stuck at 0 bits
    auto in = make_in();
    for (int c = 0; c < mic_count; ++c)
        std::fill_n(in[c], channel_samples, level);
    auto out2 = make_out();
    ASSERT_EQ(bp_iir_bp2(in.get(), out2.get(), 0, channel_samples, true), channel_samples);
    // Shows that the filter did respond, so the tiny values below mean decay and not an output
    // that was zero throughout.
    EXPECT_GT(std::fabs(out2[0][10]), 1000.0f);  // start-up transient
    EXPECT_LT(std::fabs(out2[0][300]), 1e-3f);
    EXPECT_LT(std::fabs(out2[0][channel_samples - 1]), 1e-30f);

    auto out1 = make_out();
    ASSERT_EQ(bp_iir_bp1(in.get(), out1.get(), 0, channel_samples, true), channel_samples);
    // The settled value is about -39, a ten-thousandth of the input. Dividing by the signed level
    // also checks the sign, since an inverted output would give NaN.
    for (int k : {1000, 1500, channel_samples - 1})
        EXPECT_NEAR(db(out1[0][k] / static_cast<double>(level)), -80.0, 0.05) << "sample " << k;
}

// The channels are filtered side by side; every channel must get the same
// result as the plain one-channel cascade, to the bit, and nothing from its
// neighbours.
TEST(BandPassFilters, EveryChannelMatchesThePlainCascadeBitExact)
{
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> sample(-390625, 390625);
    auto in = make_in();
    // Channel 9 is silent between noisy neighbours, so anything leaking into it would stand out.
    for (int c = 0; c < mic_count; ++c)
        for (int k = 0; k < channel_samples; ++k)
            in[c][k] = c == 9 ? 0 : sample(gen);
    for (const auto& f : filters) {
        SCOPED_TRACE(f.name);
        auto out = make_out();
        ASSERT_EQ(f.fn(in.get(), out.get(), 151, 2001, true), 1850);
        float ref[channel_samples];
        for (int c = 0; c < mic_count; ++c) {
            reference_cascade(*f.ref, in[c], ref, 2001);
            // The reference runs from sample 0 and is compared from 151 on: skipped samples must
            // still pass through the filter to build up its state, and only their output is
            // dropped.
            ASSERT_EQ(std::memcmp(out[c], ref + 151, 1850 * sizeof(float)), 0) << "channel " << c;
            for (int k = 1850; k < channel_samples; ++k)
                ASSERT_EQ(out[c][k], untouched) << "channel " << c << " column " << k;
        }
    }
}

TEST(BandPassFilters, CountsAtOrBelowSkipStoreNothing)
{
    struct count_case {
        unsigned int skip, n;
        int expected;
    };
    // The result is n, limited to the 2048 columns, minus skip: 4000000000 with skip 150 gives
    // 2048 - 150 = 1898. For 10 - 3000000000 the difference does not fit an int and INT_MIN is
    // returned.
    const count_case cases[] = {
        {150, 0, -150}, {150, 150, 0},       {150, 100, -50},      {0, 0, 0},
        {150, 151, 1},  {0, 2048, 2048},     {150, 4000000000u, 1898}, {3000000000u, 10, INT_MIN},
    };
    auto in = make_in();
    for (int c = 0; c < mic_count; ++c)
        fill_tone(in[c], 40000.0, 1000.0);
    for (const auto& f : filters)
        for (const auto& cc : cases) {
            SCOPED_TRACE(testing::Message() << f.name << " skip " << cc.skip << " n " << cc.n);
            auto out = make_out();
            EXPECT_EQ(f.fn(in.get(), out.get(), cc.skip, cc.n, true), cc.expected);
            // A negative count stores nothing, so the marker must then survive from column 0 on.
            const int stored = std::max(cc.expected, 0);
            for (int c = 0; c <= mic_count; ++c)
                for (int k = stored; k < channel_samples; ++k)
                    ASSERT_EQ(out[c][k], untouched) << "row " << c << " column " << k;
        }
}

TEST(BandPassFilters, FilterOffPassesTheConvertedInputWithTheSameSkip)
{
    auto in = make_in();
    // Neighbouring samples differ by 7 and rows by 1000, so a skip that is off by one shows up.
    // Row 0 must start with 1000 - 150 * 7 = -50.
    for (int c = 0; c < mic_count; ++c)
        for (int k = 0; k < channel_samples; ++k)
            in[c][k] = (c + 1) * 1000 - k * 7;
    for (const auto& f : filters) {
        SCOPED_TRACE(f.name);
        auto out = make_out();
        ASSERT_EQ(f.fn(in.get(), out.get(), 150, 1000, false), 850);
        for (int c = 0; c < mic_count; ++c) {
            for (int k = 0; k < 850; ++k)
                ASSERT_EQ(out[c][k], static_cast<float>(in[c][k + 150]));
            EXPECT_EQ(out[c][850], untouched);
        }
    }
}
