// Which bytes of a frame have arrived: one bit per byte, so that a frame is
// complete only when every byte came exactly once and a repeated or
// overlapping datagram cannot stand in for a lost one.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

class byte_coverage {
public:
    // Bits for frames of `bytes` bytes, all clear. Set-up only.
    void resize(uint64_t bytes)
    {
        bits.assign((bytes + 63) / 64, 0);
    }
    void clear() { std::memset(bits.data(), 0, bits.size() * sizeof(uint64_t)); }

    // True when none of the bytes [begin, end) has arrived; the range lies
    // within the frame and is not empty.
    bool is_clear(uint64_t begin, uint64_t end) const
    {
        for (uint64_t w = begin >> 6; w <= (end - 1) >> 6; ++w)
            if (bits[w] & word_mask(w, begin, end)) return false;
        return true;
    }

    void mark(uint64_t begin, uint64_t end)
    {
        for (uint64_t w = begin >> 6; w <= (end - 1) >> 6; ++w) bits[w] |= word_mask(w, begin, end);
    }

private:
    std::vector<uint64_t> bits;  // bit b of word w: byte 64 w + b

    // The bits of word w that lie in [begin, end).
    static uint64_t word_mask(uint64_t w, uint64_t begin, uint64_t end)
    {
        const uint64_t lo = w == begin >> 6 ? begin & 63 : 0;
        const uint64_t hi = w == (end - 1) >> 6 ? ((end - 1) & 63) + 1 : 64;
        const uint64_t below_hi = hi == 64 ? ~0ull : (1ull << hi) - 1;
        return below_hi & ~((1ull << lo) - 1);
    }
};
