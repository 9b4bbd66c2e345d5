/*
 * Checks how data_processing turns a frame of one-bit microphone words into a normalised echo
 * window and the tables derived from it. Bit c of a word belongs to channel c; the words are
 * decimated by 25 into pcm, filtered, stripped of their start and scaled by the peak of the
 * channel. The tests fill the tables with sentinels before a call, so they can assert the columns
 * left alone as well as the values written. Expected results come from the filter run directly,
 * from arithmetic repeated in the test, or from a second object given equivalent input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "signal/bp_iir.h"
#include "signal/data_processing.h"

namespace {

// Lies outside the -1 to 1 range of the normalised tables and is exact in binary, so a written
// column cannot pass for an untouched one and plain equality is a valid check.
constexpr float untouched = 777.25f;
// Far above 2^20, the largest magnitude a 21-bit decimator output can have.
constexpr int untouched_pcm = 0x5a5a5a5a;

// Overwrites pcm and the five float tables with the sentinels, so a test must obtain its object
// here before it can use expect_float_tables_untouched_from.
std::unique_ptr<data_processing> make_processor(bool use_bp1)
{
    auto dp = std::make_unique<data_processing>(use_bp1);
    for (int c = 0; c < mic_count; ++c)
        for (int k = 0; k < channel_samples; ++k) {
            dp->pcm[c][k] = untouched_pcm;
            dp->filtered[c][k] = dp->work[c][k] = dp->abs_tab[c][k] = dp->sqrt_tab[c][k] =
                dp->sq_tab[c][k] = untouched;
        }
    return dp;
}

// First-order sigma-delta modulation of a 40 kHz tone at 4.8 MHz, a different
// phase on every channel: the kind of bit streams the microphones deliver.
std::vector<unsigned int> tone_frame(unsigned int n_words)
{
    // Starts from zero because the loop below only sets bits; a zero bit stands for -1.
    std::vector<unsigned int> words(n_words, 0u);
    for (int c = 0; c < mic_count; ++c) {
        double acc = 0.0, fed_back = 0.0;
        for (unsigned int k = 0; k < n_words; ++k) {
            // One tone period is 120 words, and channel c leads by c/32 of a period. The amplitude
            // of 0.5 stays well inside the +1/-1 feedback range, so the accumulator remains
            // bounded.
            const double u =
                0.5 * std::sin(2.0 * std::numbers::pi * (40000.0 * k / 4.8e6 + c / 32.0));
            // Subtracting the previous output makes the density of ones follow u. With u held at
            // 0.5 the accumulator runs 0.5, 0, -0.5, 1, giving bits 1, 1, 0, 1: three ones in
            // four, a mean of 0.5.
            acc += u - fed_back;
            const bool bit = acc >= 0.0;
            fed_back = bit ? 1.0 : -1.0;
            if (bit)
                words[k] |= 1u << c;
        }
    }
    return words;
}

std::vector<unsigned int> random_frame(unsigned int n_words, unsigned int seed)
{
    // The standard fixes the mt19937 sequence, so a seed gives the same frame on every platform.
    std::mt19937 gen(seed);
    std::vector<unsigned int> words(n_words);
    for (auto& w : words)
        w = static_cast<unsigned int>(gen());
    return words;
}

// A negative first_column, as a too-short frame yields, is clamped to 0 and the whole tables are
// checked. A failing ASSERT returns from this helper only, and the calling test runs on.
void expect_float_tables_untouched_from(const data_processing& dp, int first_column)
{
    const float_table* tables[] = {&dp.filtered, &dp.work, &dp.abs_tab, &dp.sqrt_tab, &dp.sq_tab};
    for (const float_table* t : tables)
        for (int c = 0; c < mic_count; ++c)
            for (int k = std::max(first_column, 0); k < channel_samples; ++k)
                ASSERT_EQ((*t)[c][k], untouched) << "row " << c << " column " << k;
}

}  // namespace

TEST(DataProcessing, StartsWithTheDefaultDiscardsAndTheChosenFilter)
{
    auto dp = std::make_unique<data_processing>(true);
    EXPECT_TRUE(dp->use_bp1);
    EXPECT_FALSE(std::make_unique<data_processing>(false)->use_bp1);
    EXPECT_EQ(dp->n_samples, 0);
    EXPECT_EQ(dp->cic_discard, 20u);
    EXPECT_EQ(dp->min_skip, 150u);
}

// skip = max(150, start_offset - 20): column k holds decimated sample
// max(170, start_offset) + k of the frame, i.e. filter output
// max(170, start_offset) - 20 + k of the decimated table.
TEST(DataProcessing, StartOffsetSetsTheEchoWindowAndTheSampleCount)
{
    struct window_case {
        unsigned int start_offset;
        int n_samples;
    };
    // The 51700 words give 2068 outputs, 2048 after the discard of 20. Offset 170 or less skips
    // 150 and leaves 1898; offset 300 skips 280 and leaves 1768; offset 1000 skips 980 and leaves
    // 1068.
    const window_case cases[] = {{0, 1898}, {20, 1898}, {170, 1898}, {300, 1768}, {1000, 1068}};
    auto words = tone_frame(51700);
    auto full = std::make_unique<float[][channel_samples]>(mic_count);
    for (bool use_bp1 : {false, true}) {
        for (const auto& wc : cases) {
            SCOPED_TRACE(testing::Message() << (use_bp1 ? "bp1" : "bp2") << " start_offset "
                                            << wc.start_offset);
            auto dp = make_processor(use_bp1);
            dp->pdm_input(words.data(), 51700, wc.start_offset);
            ASSERT_EQ(dp->n_samples, wc.n_samples);

            // the whole filter output of the decimated table, no skip
            auto filter = use_bp1 ? bp_iir_bp1 : bp_iir_bp2;
            ASSERT_EQ(filter(dp->pcm, full.get(), 0, channel_samples, true), channel_samples);
            const int first = static_cast<int>(std::max(170u, wc.start_offset)) - 20;
            for (int c = 0; c < mic_count; ++c) {
                float peak = 0.0f;
                // The peak is taken inside the echo window only. A larger start-up transient in
                // the skipped columns must not influence the scale.
                for (int k = 0; k < wc.n_samples; ++k)
                    peak = std::max(peak, std::fabs(full[c][first + k]));
                ASSERT_GT(peak, 0.0f);
                for (int k = 0; k < wc.n_samples; ++k)
                    ASSERT_EQ(dp->filtered[c][k], full[c][first + k] / peak)
                        << "channel " << c << " column " << k;
            }
            expect_float_tables_untouched_from(*dp, wc.n_samples);
        }
    }
}

// Frames too short for the discards: n_samples <= 0 and the channel tables
// keep what they held (for 100 words the decimator itself returns -16).
TEST(DataProcessing, FrameTooShortForTheDiscardsLeavesTheTablesUntouched)
{
    struct short_case {
        unsigned int n_words, start_offset;
        int n_samples;
    };
    // The expected count is n_words / 25 - 20 - skip and may go negative. 499 words give 19 - 20 -
    // 150 = -151; 4275 give 171 - 170 = 1; 7499 with offset 300 give 299 - 20 - 280 = -1.
    const short_case cases[] = {
        {100, 0, -166},  {0, 0, -170},       {499, 0, -151},   {500, 0, -150},
        {4250, 0, 0},    {4274, 170, 0},     {4275, 0, 1},     {7499, 300, -1},
        {7500, 300, 0},  {7525, 300, 1},
    };
    auto words = tone_frame(8000);
    for (const auto& sc : cases) {
        SCOPED_TRACE(testing::Message() << sc.n_words << " words, start_offset " << sc.start_offset);
        auto dp = make_processor(false);
        dp->pdm_input(words.data(), sc.n_words, sc.start_offset);
        EXPECT_EQ(dp->n_samples, sc.n_samples);
        expect_float_tables_untouched_from(*dp, sc.n_samples);
        // Below 500 words the decimator has no output left after its discard, so pcm must be
        // untouched too. Longer frames may store samples there even when n_samples is not
        // positive.
        if (sc.n_words < 25 * 20) {
            for (int c = 0; c < mic_count; ++c)
                for (int k = 0; k < channel_samples; ++k)
                    ASSERT_EQ(dp->pcm[c][k], untouched_pcm);
        }
    }
}

TEST(DataProcessing, NormalisedChannelsPeakAtOneWithTheirDerivedTables)
{
    struct frame_case {
        const char* name;
        std::vector<unsigned int> words;
        bool use_bp1;
    };
    const frame_case cases[] = {{"tone, bp2", tone_frame(51700), false},
                                {"tone, bp1", tone_frame(51700), true},
                                {"random bits, bp2", random_frame(30000, 4), false}};
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        // The case table is const, so this copy supplies a mutable buffer.
        auto words = fc.words;
        auto dp = make_processor(fc.use_bp1);
        dp->pdm_input(words.data(), static_cast<unsigned int>(words.size()), 0);
        const int n = dp->n_samples;
        ASSERT_GT(n, 0);
        for (int c = 0; c < mic_count; ++c) {
            float peak = 0.0f;
            for (int k = 0; k < n; ++k) {
                const float s = dp->work[c][k];
                // Compares bits rather than values, so a zero whose sign differs between the two
                // tables is caught.
                ASSERT_EQ(std::memcmp(&s, &dp->filtered[c][k], sizeof s), 0);
                ASSERT_EQ(dp->abs_tab[c][k], std::fabs(s));
                const float root = static_cast<float>(std::sqrt(static_cast<double>(std::fabs(s))));
                // The root keeps the sign of the sample: -0.25 becomes -0.5.
                ASSERT_EQ(dp->sqrt_tab[c][k], s < 0.0f ? -root : root);
                ASSERT_EQ(dp->sq_tab[c][k], s * s);
                ASSERT_LE(dp->abs_tab[c][k], 1.0f);
                ASSERT_LE(dp->sq_tab[c][k], 1.0f);
                ASSERT_GE(dp->sqrt_tab[c][k], -1.0f);
                ASSERT_LE(dp->sqrt_tab[c][k], 1.0f);
                peak = std::max(peak, std::fabs(s));
            }
            // Exact, since the peak sample is divided by its own magnitude.
            EXPECT_EQ(peak, 1.0f) << "channel " << c;
        }
        expect_float_tables_untouched_from(*dp, n);
    }
}

// A channel with no signal at all has no peak to divide by: its rows are
// zeros, never 0/0.
TEST(DataProcessing, SilentChannelContributesZerosNotNaN)
{
    auto dp = make_processor(false);
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> value(-5000.0f, 5000.0f);
    constexpr int count = 1200;
    for (int c = 0; c < mic_count; ++c)
        for (int k = 0; k < count; ++k)
            dp->filtered[c][k] = c == 5 ? 0.0f : c == 6 ? -0.0f : value(gen);
    dp->normalise_and_derive(count);
    const float_table* tables[] = {&dp->filtered, &dp->work, &dp->abs_tab, &dp->sqrt_tab,
                                   &dp->sq_tab};
    for (const float_table* t : tables)
        for (int c = 0; c < mic_count; ++c)
            for (int k = 0; k < count; ++k) {
                ASSERT_FALSE(std::isnan((*t)[c][k])) << "row " << c << " column " << k;
                if (c == 5 || c == 6) {
                    ASSERT_EQ((*t)[c][k], 0.0f) << "row " << c << " column " << k;
                }
            }
    // Channel 7 follows the two silent ones and must still be scaled by its own peak.
    float peak = 0.0f;
    for (int k = 0; k < count; ++k)
        peak = std::max(peak, dp->abs_tab[7][k]);
    EXPECT_EQ(peak, 1.0f);
    expect_float_tables_untouched_from(*dp, count);
}

// A frame longer than the tables hold is cut at 2048 decimated samples: the
// same result as its first 51,724 words, and nothing written past the object
// (the sanitizer build checks the heap bounds).
TEST(DataProcessing, OversizeFrameIsTruncatedToTheTables)
{
    auto words = tone_frame(60000);
    auto long_frame = make_processor(false);
    long_frame->pdm_input(words.data(), 60000, 0);
    auto fitting = make_processor(false);
    // 51724 / 25 gives 2068 whole groups, and less 20 that is exactly the 2048 columns of a table.
    // The 60000 words would give 2380.
    fitting->pdm_input(words.data(), max_frame_words, 0);
    ASSERT_EQ(long_frame->n_samples, 1898);
    ASSERT_EQ(fitting->n_samples, 1898);
    EXPECT_EQ(std::memcmp(long_frame->pcm, fitting->pcm, sizeof(int_table)), 0);
    // Whole tables can be compared, because the columns from 1898 on hold the same sentinel in
    // both objects.
    EXPECT_EQ(std::memcmp(long_frame->filtered, fitting->filtered, sizeof(float_table)), 0);
    EXPECT_EQ(std::memcmp(long_frame->sq_tab, fitting->sq_tab, sizeof(float_table)), 0);
}

// Reusing an object: each frame's columns replace the previous frame's.
TEST(DataProcessing, SecondFrameReplacesTheFirstFramesColumns)
{
    auto a = tone_frame(51700);
    auto b = random_frame(51700, 21);
    auto reused = make_processor(false);
    // The random frame goes first, so filter state or a peak carried over from it would make the
    // second result differ from that of the fresh object.
    reused->pdm_input(b.data(), 51700, 0);
    reused->pdm_input(a.data(), 51700, 0);
    auto fresh = make_processor(false);
    fresh->pdm_input(a.data(), 51700, 0);
    EXPECT_EQ(std::memcmp(reused->filtered, fresh->filtered, sizeof(float_table)), 0);
    EXPECT_EQ(std::memcmp(reused->sqrt_tab, fresh->sqrt_tab, sizeof(float_table)), 0);
}
