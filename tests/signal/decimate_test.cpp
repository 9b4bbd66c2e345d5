/*
 * Checks the 32-channel decimator against a plain model and against known outputs. The model,
 * reference_channel, runs four integrators at word rate and four differences once per 25 words, in
 * 21-bit wrapping arithmetic. The function under test has two forms: one drops a number of leading
 * outputs, the other keeps them and reports the largest magnitude stored. Output tables come from
 * make_table, which fills them with a sentinel and adds a guard row, so the tests can also see
 * writes outside the expected columns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "signal/decimate.h"

namespace {

using table_ptr = std::unique_ptr<int[][channel_samples]>;

// rows = mic_count plus one guard row after the table
table_ptr make_table(int fill)
{
    // Rows are contiguous, so a write past the end of the last channel lands in the guard row,
    // inside the allocation, where expect_guard_row_untouched can find it.
    table_ptr t = std::make_unique<int[][channel_samples]>(mic_count + 1);
    for (int c = 0; c <= mic_count; ++c)
        for (int i = 0; i < channel_samples; ++i)
            t[c][i] = fill;
    return t;
}

// Not reachable as a 21-bit output, whose magnitude is at most 2^20.
constexpr int untouched = 0x5a5a5a5a;

// Straightforward decimator: one channel at a time, every register a 21-bit
// two's-complement value, every step taken modulo 2^21. Returns all outputs
// of channel c (no discard, no table limit).
int wrap21(long long v)
{
    // Masking keeps the value modulo 2^21, for negative input too; the upper half then maps to
    // negatives. 1048576 becomes -1048576, and -1 masks to 2097151 and comes back as -1.
    long long r = v & ((1 << 21) - 1);
    return static_cast<int>(r >= (1 << 20) ? r - (1 << 21) : r);
}

std::vector<int> reference_channel(const std::vector<unsigned int>& words, int c)
{
    // The i registers are the integrators and the d registers hold the previous group's input to
    // each difference stage. The integrators may wrap freely: the final result is at most 25^4 =
    // 390625 in magnitude, below 2^20, so the wrapped differences still give it exactly.
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    std::vector<int> outputs;
    int p = 0;
    for (unsigned int w : words) {
        // The position restarts on the word after an output, so a trailing part group yields
        // nothing.
        if (p == 25)
            p = 0;
        const int x = (w >> c) & 1u ? 1 : -1;
        // Each stage adds the value the stage before it has just updated. This order fixes the
        // start-up outputs: 25 ones leave 20475 in i4, while adding the old values would leave
        // 12650.
        i1 = wrap21(i1 + x);
        i2 = wrap21(i2 + i1);
        i3 = wrap21(i3 + i2);
        i4 = wrap21(i4 + i3);
        if (p == 24) {
            const int s = i4;
            const int y1 = wrap21(s - d1);
            const int y2 = wrap21(y1 - d2);
            const int y3 = wrap21(y2 - d3);
            const int y4 = wrap21(y3 - d4);
            // The delays are replaced after the four differences are taken, because those need the
            // previous group's values.
            d1 = s;
            d2 = y1;
            d3 = y2;
            d4 = y3;
            outputs.push_back(y4);
        }
        ++p;
    }
    return outputs;
}

std::vector<unsigned int> random_words(size_t n, unsigned int seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned int> w(n);
    for (auto& x : w)
        x = static_cast<unsigned int>(gen());
    return w;
}

void expect_guard_row_untouched(const table_ptr& t)
{
    for (int i = 0; i < channel_samples; ++i)
        ASSERT_EQ(t[mic_count][i], untouched) << "written past the table at column " << i;
}

}  // namespace

// The 32-lane kernel against the one-register-at-a-time reference, on random
// words (integrators wrap many times over such a frame), for both forms and
// for frame lengths that are not whole groups.
TEST(Decimate, MatchesStraightforwardReferenceBitExactOnRandomWords)
{
    struct frame_case {
        unsigned int n_words;
        unsigned int discard;
    };
    // The first two cases fill the table exactly (2068 - 20 = 2048). 7517 words leave 17 over and
    // give 280 columns; 2524 words leave 24 over and give 93.
    const frame_case cases[] = {{51700, 20}, {51724, 20}, {25 * 300 + 17, 20}, {25 * 40, 0},
                                {25 * 100 + 24, 7}};
    unsigned int seed = 1;
    for (const auto& fc : cases) {
        SCOPED_TRACE(testing::Message() << "n_words " << fc.n_words << " discard " << fc.discard);
        auto words = random_words(fc.n_words, seed++);
        auto out = make_table(untouched);
        // The last argument selects the form: an unsigned value is the discard, an int variable
        // receives the peak. Passing a discard in a plain int variable would pick the other form.
        const int n = decimate(words.data(), out.get(), fc.n_words,
                               fc.discard);
        auto out_peak = make_table(untouched);
        // An impossible peak, so a call that fails to set it is noticed.
        int peak = -1;
        const int n_peak =
            decimate(words.data(), out_peak.get(), fc.n_words, peak);

        const int outputs = static_cast<int>(fc.n_words / 25);
        ASSERT_EQ(n, outputs - static_cast<int>(fc.discard));
        // This form drops nothing, so 2068 outputs are cut to the 2048 columns available.
        ASSERT_EQ(n_peak, std::min(outputs, channel_samples));
        int ref_peak = 0;
        for (int c = 0; c < mic_count; ++c) {
            const auto ref = reference_channel(words, c);
            ASSERT_EQ(static_cast<int>(ref.size()), outputs);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(out[c][i], ref[i + fc.discard]) << "channel " << c << " column " << i;
            for (int i = 0; i < n_peak; ++i) {
                ASSERT_EQ(out_peak[c][i], ref[i]) << "channel " << c << " column " << i;
                // One peak covers all channels, and only stored columns count: outputs 2048 to
                // 2067 of the longest frames stay out of it.
                ref_peak = std::max(ref_peak, std::abs(ref[i]));
            }
            for (int i = n; i < channel_samples; ++i)
                ASSERT_EQ(out[c][i], untouched);
        }
        EXPECT_EQ(peak, ref_peak);
        expect_guard_row_untouched(out);
        expect_guard_row_untouched(out_peak);
    }
}

// Constant and alternating bit streams: known start-up outputs, then the
// steady value (no discard).
TEST(Decimate, ConstantAndAlternatingBitsGiveTheirKnownOutputs)
{
    struct pattern_case {
        const char* name;
        unsigned int even_word, odd_word;  // words 0, 2, 4, ... and 1, 3, 5, ...
        std::vector<int> start;            // first outputs
        int steady_even, steady_odd;       // outputs 3, 5, 7, ... and 4, 6, 8, ...
    };
    // The steady value for constant bits is the gain, 25^4 = 390625. The second output for ones is
    // 292825 - 4 * 20475 = 210925. With alternating bits a group of 25 sums to 1 or -1, and as 25
    // is odd the next group starts on the opposite bit, so the sign alternates.
    const pattern_case cases[] = {
        {"all ones", 0xffffffffu, 0xffffffffu, {20475, 210925, 377975}, 390625, 390625},
        {"all zeros", 0u, 0u, {-20475, -210925, -377975}, -390625, -390625},
        {"alternating from 1", 0xffffffffu, 0u, {1547, 5187, 1079}, -1, 1},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.name);
        std::vector<unsigned int> words(25 * 40);
        for (size_t k = 0; k < words.size(); ++k)
            words[k] = k % 2 == 0 ? pc.even_word : pc.odd_word;
        auto out = make_table(untouched);
        int peak = 0;
        ASSERT_EQ(decimate(words.data(), out.get(), static_cast<unsigned int>(words.size()), peak), 40);
        for (int c = 0; c < mic_count; ++c) {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(out[c][i], pc.start[i]) << "channel " << c << " output " << i;
            // The filter spans 4 * 24 + 1 = 97 words. Output 3 is the first to have seen that
            // many, 100, so the start-up ends there.
            for (int i = 3; i < 40; ++i)
                EXPECT_EQ(out[c][i], i % 2 ? pc.steady_even : pc.steady_odd)
                    << "channel " << c << " output " << i;
        }
    }
}

TEST(Decimate, ReturnsWholeGroupsLessDiscardAndStoresNothingWhenNoneAreLeft)
{
    struct count_case {
        unsigned int n_words;
        unsigned int discard;
        int expected;
    };
    // The count is n_words / 25 - discard, negative when the frame is too short: 100 words give 4
    // - 20 = -16. In the last row -4000000000 does not fit an int and is expected to stop at
    // INT_MIN.
    const count_case cases[] = {
        {0, 20, -20},          {24, 20, -20},          {24, 0, 0},
        {100, 20, -16},        {25 * 20, 20, 0},       {25 * 20 + 24, 20, 0},
        {25 * (20 + 7), 20, 7}, {25 * (20 + 7) + 24, 20, 7}, {51700, 20, 2048},
        {51724, 20, 2048},     {0, 4000000000u, INT_MIN},
    };
    auto words = random_words(51724, 99);
    for (const auto& cc : cases) {
        SCOPED_TRACE(testing::Message() << "n_words " << cc.n_words << " discard " << cc.discard);
        auto out = make_table(untouched);
        EXPECT_EQ(decimate(words.data(), out.get(), cc.n_words,
                           cc.discard),
                  cc.expected);
        // Negative counts mean nothing stored, so the check starts at column 0. It includes the
        // guard row.
        const int stored = std::max(cc.expected, 0);
        for (int c = 0; c <= mic_count; ++c)
            for (int i = stored; i < channel_samples; ++i)
                ASSERT_EQ(out[c][i], untouched) << "row " << c << " column " << i;
    }
}

TEST(Decimate, PeakFormOfAFrameWithoutOutputsStoresNothingAndReportsZero)
{
    // One word short of a group.
    std::vector<unsigned int> words(24, 0xffffffffu);
    auto out = make_table(untouched);
    int peak = -1;
    EXPECT_EQ(decimate(words.data(), out.get(), 24, peak), 0);
    EXPECT_EQ(peak, 0);
    EXPECT_EQ(out[0][0], untouched);
}

// Frames longer than the tables hold: both forms stop at 2048 columns with
// the same values as the untruncated decimation.
TEST(Decimate, FrameLongerThanTheTableIsTruncatedAt2048Columns)
{
    // Gives 2200 outputs, which exceeds 2048 even after the discard of 20.
    const unsigned int n_words = 25 * 2200 + 3;
    auto words = random_words(n_words, 7);
    auto out = make_table(untouched);
    EXPECT_EQ(decimate(words.data(), out.get(), n_words, 20u), 2048);
    auto out_peak = make_table(untouched);
    int peak = 0;
    EXPECT_EQ(decimate(words.data(), out_peak.get(), n_words, peak), 2048);
    expect_guard_row_untouched(out);
    expect_guard_row_untouched(out_peak);
    for (int c : {0, 13, 31}) {
        const auto ref = reference_channel(words, c);
        for (int i = 0; i < channel_samples; ++i) {
            // The discard applies before the cut: the last column, 2047, holds reference output
            // 2067 here and 2047 in the peak form.
            ASSERT_EQ(out[c][i], ref[i + 20]) << "channel " << c << " column " << i;
            ASSERT_EQ(out_peak[c][i], ref[i]) << "channel " << c << " column " << i;
        }
    }
}

// A bit pattern on channel c changes row c only.
TEST(Decimate, ChannelsAreIndependent)
{
    const unsigned int n_words = 25 * 120;
    auto base = random_words(n_words, 3);
    auto base_out = make_table(untouched);
    decimate(base.data(), base_out.get(), n_words, 20u);
    std::mt19937 gen(11);
    // These are the first and last bits of the bytes in a word, plus bit 1, where a lane mix-up
    // between byte groups would show.
    for (int c : {0, 1, 7, 8, 15, 16, 23, 24, 31}) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        auto words = base;
        for (auto& w : words)
            if (gen() & 1u)
                w ^= 1u << c;
        auto out = make_table(untouched);
        ASSERT_EQ(decimate(words.data(), out.get(), n_words, 20u), 100);
        int changed = 0;
        for (int r = 0; r < mic_count; ++r)
            for (int i = 0; i < 100; ++i) {
                if (r != c) {
                    ASSERT_EQ(out[r][i], base_out[r][i]) << "row " << r << " column " << i;
                } else {
                    changed += out[r][i] != base_out[r][i];
                }
            }
        // Makes sure the flips reached the output; without it, a decimator ignoring channel c
        // would pass.
        EXPECT_GT(changed, 50);
    }
}
