// decimate (both forms) and data_processing::pdm_input with any word count
// and start offset. Input: word count (4 bytes), start offset (4 bytes), a
// flags byte (bit 0: the elliptic high-pass; bits 1-6: the decimator's
// discard), then the words, repeated to fill the count (zeros without any).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "signal/data_processing.h"
#include "signal/decimate.h"

namespace {

constexpr uint32_t word_count_limit = 2 * max_frame_words;  // also frames the tables cannot hold

uint32_t read_u32(const uint8_t* data)
{
    uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 9) return 0;
    const uint32_t n_words = read_u32(data) % (word_count_limit + 1);
    const uint32_t start_offset = read_u32(data + 4);
    const uint8_t flags = data[8];
    const unsigned discard = (flags >> 1) & 0x3f;
    const uint8_t* payload = data + 9;
    const std::size_t payload_size = size - 9;

    std::vector<unsigned int> words(n_words, 0u);
    if (payload_size >= 4) {
        const std::size_t given = payload_size / 4;
        for (uint32_t i = 0; i < n_words; ++i) words[i] = read_u32(payload + 4 * (i % given));
    }

    static int_table pcm;
    const int stored = decimate(words.data(), pcm, n_words, discard);
    const long long outputs = n_words / cic_ratio;
    const long long expected = outputs - discard > channel_samples ? channel_samples : outputs - discard;
    if (stored != expected) __builtin_trap();

    int peak = -1;
    const int kept = decimate(words.data(), pcm, n_words, peak);
    if (kept != (outputs > channel_samples ? channel_samples : outputs) || peak < 0 || peak > cic_full_scale)
        __builtin_trap();

    static auto conditioner = std::make_unique<data_processing>(false);
    conditioner->use_bp1 = (flags & 1) != 0;
    conditioner->pdm_input(words.data(), n_words, start_offset);
    if (conditioner->n_samples > channel_samples) __builtin_trap();
    return 0;
}
