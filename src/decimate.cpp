#include "decimate.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The integrators are kept as 32-bit unsigned values: all register arithmetic
// is addition and subtraction, so they agree with 21-bit registers modulo 2^21,
// and the comb output, exact modulo 2^21 and inside the 21-bit range, is read
// back by sign-extending its low 21 bits.
inline int sign_extend_21(uint32_t v)
{
    return static_cast<int32_t>(v << 11) >> 11;
}

// State of all 32 channels, one lane per channel, so that every step is one
// loop over the channels that the compiler turns into vector operations.
struct cic_state {
    uint32_t i1[mic_count] = {}, i2[mic_count] = {}, i3[mic_count] = {}, i4[mic_count] = {};
    uint32_t d1[mic_count] = {}, d2[mic_count] = {}, d3[mic_count] = {}, d4[mic_count] = {};
};

// Eight channels in the 16-bit lanes of one vector register (GCC/Clang vector
// extension); four of them hold the 32 channels.
typedef int16_t lanes8 __attribute__((vector_size(16)));
constexpr int lane_groups = mic_count / 8;

// Lanes of a byte of a PDM word: entry b holds, for bits c = 0..7 of b,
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

// Integrator responses of a group of 25 inputs of +1 from zero state:
// C(25, 1), C(26, 2), C(27, 3), C(28, 4).
constexpr int16_t ones_1 = 25, ones_2 = 325, ones_3 = 2925, ones_4 = 20475;

// Runs one group of 25 words through the integrators of all channels and then
// one comb step; y receives the 32 outputs.
//
// Within the group the integrators are run from zero state in 16-bit lanes
// (|value| <= 20475), then added to the 32-bit state in closed form: a run of
// L = 25 steps adds to I4 the terms L*I3 + C(L+1,2)*I2 + C(L+2,3)*I1, and so on.
// The inner loop integrates v = -bit (0 or -1, what a lane comparison yields);
// the group's sums of x = 2*bit - 1 are then -2*s - (response to all +1).
inline void cic_group(const unsigned int* w, cic_state& st, uint32_t (&y)[mic_count])
{
    lanes8 s1[lane_groups] = {}, s2[lane_groups] = {}, s3[lane_groups] = {},
           s4[lane_groups] = {};
    for (unsigned int j = 0; j < cic_ratio; ++j) {
        const unsigned int word = w[j];
        // -1 where the channel's bit is set, else 0; group q = bits 8q .. 8q+7
        const lanes8 v[lane_groups] = {lanes_of_byte(word & 0xffu), lanes_of_byte((word >> 8) & 0xffu),
                                       lanes_of_byte((word >> 16) & 0xffu), lanes_of_byte(word >> 24)};
        for (int q = 0; q < lane_groups; ++q) {
            s1[q] += v[q];
            s2[q] += s1[q];
            s3[q] += s2[q];
            s4[q] += s3[q];
        }
    }
    int16_t t1[mic_count], t2[mic_count], t3[mic_count], t4[mic_count];
    std::memcpy(t1, s1, sizeof t1);
    std::memcpy(t2, s2, sizeof t2);
    std::memcpy(t3, s3, sizeof t3);
    std::memcpy(t4, s4, sizeof t4);
    for (int c = 0; c < mic_count; ++c) {
        const uint32_t x1 = static_cast<uint32_t>(-2 * t1[c] - ones_1);
        const uint32_t x2 = static_cast<uint32_t>(-2 * t2[c] - ones_2);
        const uint32_t x3 = static_cast<uint32_t>(-2 * t3[c] - ones_3);
        const uint32_t x4 = static_cast<uint32_t>(-2 * t4[c] - ones_4);
        const uint32_t i1 = st.i1[c], i2 = st.i2[c], i3 = st.i3[c], i4 = st.i4[c];
        st.i4[c] = i4 + 25u * i3 + 325u * i2 + 2925u * i1 + x4;
        st.i3[c] = i3 + 25u * i2 + 325u * i1 + x3;
        st.i2[c] = i2 + 25u * i1 + x2;
        st.i1[c] = i1 + x1;

        const uint32_t s = st.i4[c];
        const uint32_t y1 = s - st.d1[c];
        const uint32_t y2 = y1 - st.d2[c];
        const uint32_t y3 = y2 - st.d3[c];
        y[c] = y3 - st.d4[c];
        st.d1[c] = s;
        st.d2[c] = y1;
        st.d3[c] = y2;
        st.d4[c] = y3;
    }
}

// Outputs are gathered in runs of 16 columns (one cache line of each row)
// before they go to the table: its 32 rows lie 8 KiB apart and share cache
// sets, so writing one column at a time would keep evicting its own lines.
constexpr int block_columns = 16;

// Runs groups 0 .. first + count - 1 of the frame and stores the outputs of
// groups first .. first + count - 1 in columns 0 .. count - 1 (count <= 2048).
void run_cic(const unsigned int* words, long long first, int count,
             int (*out)[channel_samples])
{
    cic_state st;
    uint32_t y[mic_count];
    for (long long g = 0; g < first; ++g)
        cic_group(words + g * cic_ratio, st, y);

    int block[mic_count][block_columns];
    for (int i0 = 0; i0 < count; i0 += block_columns) {
        const int len = count - i0 < block_columns ? count - i0 : block_columns;
        for (int b = 0; b < len; ++b) {
            cic_group(words + (first + i0 + b) * cic_ratio, st, y);
            for (int c = 0; c < mic_count; ++c)
                block[c][b] = sign_extend_21(y[c]);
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
