#include "signal/decimate.h"

#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How the decimator is computed
//
// One output per group of 25 words. Per group m and channel, let x1..x4 be
// what the four integrators reach over the group's 25 inputs when started
// from zero. Over a group the integrator registers I = (I1, I2, I3, I4) move
// as I(m) = T I(m-1) + x(m), T = [1 0 0 0; 25 1 0 0; 325 25 1 0; 2925 325 25 1],
// and the combs take the fourth difference of I4 from group to group. As
// (T - 1)^4 = 0, that difference depends on the last four groups only:
//
//   y(m) = A0.x(m) + A1.x(m-1) + A2.x(m-2) + A3.x(m-3)
//   A0 = (0, 0, 0, 1)          A1 = (2925, 325, 25, -3)
//   A2 = (10400, -25, -50, 3)  A3 = (2300, -300, 25, -1)
//
// (groups before the first count as zero input). This is the same
// arithmetic as the 21-bit registers: there, every sum is taken modulo 2^21
// and the output, inside the 21-bit range, is exact; here every value is
// exact in 32 bits. The group sums fit 16 bits (|x4| <= C(28,4) = 20475).
//
// With x = 2*bit - 1 and v = -bit (0 or -1, what a lane mask holds), the
// group sums are x_k = -2*s_k - C(24+k, k), s_k the same sums of v. So
// y(m) = sum over r of B_r.s(m-r), B_r = -2*A_r, minus the response of an
// all-ones stream, 20475, 210925, 377975 and from then on 390625.

namespace {

// Eight channels in the 16-bit lanes of one vector register (GCC/Clang vector
// extension); four of them hold the 32 channels, lane group q = bits 8q .. 8q+7.
typedef int16_t lanes8 __attribute__((vector_size(16)));
constexpr int lane_groups = mic_count / 8;

// Lanes of one byte of a PDM word: entry b holds, for bits c = 0..7 of b,
// -1 where the bit is set and 0 where it is clear.
struct byte_lanes_table {
    alignas(16) int16_t lanes[256][8];
    constexpr byte_lanes_table() : lanes{}
    {
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 8; ++c)
                lanes[b][c] = static_cast<int16_t>((b >> c) & 1 ? -1 : 0);
    }
};
constexpr byte_lanes_table byte_lanes;

inline lanes8 lanes_of_byte(unsigned int b)
{
    lanes8 v;
    std::memcpy(&v, byte_lanes.lanes[b], sizeof v);
    return v;
}

// Sums s1..s4 of one group: the four integrators run over the group's 25
// values of v from zero, all 32 channels at a time, every word read once.
struct group_sums {
    lanes8 s1[lane_groups], s2[lane_groups], s3[lane_groups], s4[lane_groups];
};

inline void integrate_group(const unsigned int* w, group_sums& g)
{
    lanes8 s1[lane_groups] = {}, s2[lane_groups] = {}, s3[lane_groups] = {},
           s4[lane_groups] = {};
    for (unsigned int j = 0; j < cic_ratio; ++j) {
        const unsigned int word = w[j];
        const lanes8 v[lane_groups] = {lanes_of_byte(word & 0xffu), lanes_of_byte((word >> 8) & 0xffu),
                                       lanes_of_byte((word >> 16) & 0xffu), lanes_of_byte(word >> 24)};
        for (int q = 0; q < lane_groups; ++q) {
            s1[q] += v[q];
            s2[q] += s1[q];
            s3[q] += s2[q];
            s4[q] += s3[q];
        }
    }
    std::memcpy(g.s1, s1, sizeof s1);
    std::memcpy(g.s2, s2, sizeof s2);
    std::memcpy(g.s3, s3, sizeof s3);
    std::memcpy(g.s4, s4, sizeof s4);
}

// B_r = -2 * A_r, r = 0..3, for the sums (s1, s2, s3, s4).
constexpr int16_t coef[4][4] = {
    {0, 0, 0, -2},
    {-5850, -650, -50, 6},
    {-20800, 50, 100, -6},
    {-4600, 600, -50, 2},
};

// Output of an all-ones stream: 20475, 210925, 377975, then 390625.
inline int32_t ones_response(long long m)
{
    constexpr int32_t start_up[3] = {20475, 210925, 377975};
    return m < 3 ? start_up[m] : cic_full_scale;
}

// Comb stage: the contributions of the groups so far to the next outputs.
class comb_state {
public:
    // Adds group m's sums and gives output m of all 32 channels.
    void next(const group_sums& g, long long m, int32_t (&y)[mic_count]);

private:
#if defined(__SSE2__)
    // four channels per register, channel 4i + l in lane l of entry i
    __m128i pending1[mic_count / 4] = {}, pending2[mic_count / 4] = {},
            pending3[mic_count / 4] = {};
#else
    int32_t pending1[mic_count] = {}, pending2[mic_count] = {}, pending3[mic_count] = {};
#endif
};

#if defined(__SSE2__)

inline __m128i coef_pair(int r, int k)
{
    const int16_t a = coef[r][k], b = coef[r][k + 1];
    return _mm_setr_epi16(a, b, a, b, a, b, a, b);
}

// With lanes holding the pairs (s1, s2) or (s3, s4) of four channels,
// pmaddwd gives both products of a pair and their sum in one 32-bit lane.
inline void comb_state::next(const group_sums& g, long long m, int32_t (&y)[mic_count])
{
    const __m128i ones = _mm_set1_epi32(ones_response(m));
    for (int q = 0; q < lane_groups; ++q) {
        const __m128i s1 = reinterpret_cast<__m128i>(g.s1[q]), s2 = reinterpret_cast<__m128i>(g.s2[q]);
        const __m128i s3 = reinterpret_cast<__m128i>(g.s3[q]), s4 = reinterpret_cast<__m128i>(g.s4[q]);
        const __m128i p12[2] = {_mm_unpacklo_epi16(s1, s2), _mm_unpackhi_epi16(s1, s2)};
        const __m128i p34[2] = {_mm_unpacklo_epi16(s3, s4), _mm_unpackhi_epi16(s3, s4)};
        for (int h = 0; h < 2; ++h) {
            const int i = 2 * q + h;
            __m128i part[4];
            for (int r = 0; r < 4; ++r)
                part[r] = _mm_add_epi32(_mm_madd_epi16(p12[h], coef_pair(r, 0)),
                                        _mm_madd_epi16(p34[h], coef_pair(r, 2)));
            const __m128i out = _mm_sub_epi32(_mm_add_epi32(pending1[i], part[0]), ones);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 4 * i), out);
            pending1[i] = _mm_add_epi32(pending2[i], part[1]);
            pending2[i] = _mm_add_epi32(pending3[i], part[2]);
            pending3[i] = part[3];
        }
    }
}

#else

inline void comb_state::next(const group_sums& g, long long m, int32_t (&y)[mic_count])
{
    int16_t s[4][mic_count];
    std::memcpy(s[0], g.s1, sizeof s[0]);
    std::memcpy(s[1], g.s2, sizeof s[1]);
    std::memcpy(s[2], g.s3, sizeof s[2]);
    std::memcpy(s[3], g.s4, sizeof s[3]);
    const int32_t ones = ones_response(m);
    for (int c = 0; c < mic_count; ++c) {
        int32_t part[4];
        for (int r = 0; r < 4; ++r)
            part[r] = coef[r][0] * s[0][c] + coef[r][1] * s[1][c] + coef[r][2] * s[2][c] +
                      coef[r][3] * s[3][c];
        y[c] = pending1[c] + part[0] - ones;
        pending1[c] = pending2[c] + part[1];
        pending2[c] = pending3[c] + part[2];
        pending3[c] = part[3];
    }
}

#endif

// Outputs are gathered in runs of 16 columns (one cache line of each row)
// before they go to the table: its 32 rows lie 8 KiB apart and share cache
// sets, so writing one column at a time would keep evicting its own lines.
constexpr int block_columns = 16;

// Runs groups 0 .. first + count - 1 of the frame and stores the outputs of
// groups first .. first + count - 1 in columns 0 .. count - 1 (count <= 2048).
void run_cic(const unsigned int* words, long long first, int count,
             int (*out)[channel_samples])
{
    comb_state comb;
    group_sums g;
    int32_t y[mic_count];
    for (long long m = 0; m < first; ++m) {
        integrate_group(words + m * cic_ratio, g);
        comb.next(g, m, y);
    }

    int block[mic_count][block_columns];
    for (int i0 = 0; i0 < count; i0 += block_columns) {
        const int len = count - i0 < block_columns ? count - i0 : block_columns;
        for (int b = 0; b < len; ++b) {
            const long long m = first + i0 + b;
            integrate_group(words + m * cic_ratio, g);
            comb.next(g, m, y);
            for (int c = 0; c < mic_count; ++c)
                block[c][b] = y[c];
        }
        if (len == block_columns) {
            for (int c = 0; c < mic_count; ++c)
                std::memcpy(&out[c][i0], block[c], sizeof block[c]);
        } else {
            for (int c = 0; c < mic_count; ++c)
                for (int b = 0; b < len; ++b)
                    out[c][i0 + b] = block[c][b];
        }
    }
}

}  // namespace

int decimate(unsigned int* words, int (*out)[channel_samples], unsigned int n_words,
             unsigned int discard)
{
    const long long groups = n_words / cic_ratio;
    const long long count = groups - static_cast<long long>(discard);
    if (count <= 0)
        return count < INT_MIN ? INT_MIN : static_cast<int>(count);

    // Truncated at the table width; groups past the last stored column are not run.
    const int stored = count < channel_samples ? static_cast<int>(count) : channel_samples;
    run_cic(words, discard, stored, out);
    return stored;
}

int decimate(unsigned int* words, int (*out)[channel_samples], unsigned int n_words,
             int& peak)
{
    const unsigned int groups = n_words / cic_ratio;
    const int stored = groups < static_cast<unsigned int>(channel_samples)
                           ? static_cast<int>(groups)
                           : channel_samples;
    run_cic(words, 0, stored, out);
    int largest = 0;
    for (int c = 0; c < mic_count; ++c)
        for (int i = 0; i < stored; ++i) {
            const int mag = out[c][i] < 0 ? -out[c][i] : out[c][i];
            largest = mag > largest ? mag : largest;
        }
    peak = largest;
    return stored;
}
