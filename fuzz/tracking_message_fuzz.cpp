// The hand-tracking service's byte stream as the recorder's client reads it:
// split into messages by the stream reader in chunks whose size the first
// byte picks, each message decoded; every message the decoder accepts must
// encode back to the very same bytes. The whole input is also decoded as one
// message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracking_protocol.h"
#include "tracking_stream_reader.h"

namespace {

void check_decoded(const uint8_t* data, std::size_t size, tracking_message& message)
{
    if (decode_tracking_message(data, size, message) != tracking_decode_error::none) return;
    const std::vector<uint8_t> again = message.type == tracking_message_type::frame
                                           ? encode_tracking_frame(message.frame)
                                           : encode_device_list(message.devices);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static tracking_message message;
    check_decoded(data, size, message);
    if (size == 0) return 0;

    static tracking_stream_reader reader;
    reader.reset();
    const std::size_t chunk = std::size_t(data[0]) * 17 + 1;
    const uint8_t* at = data + 1;
    std::size_t left = size - 1;
    while (left > 0) {
        std::size_t piece = chunk < left ? chunk : left;
        left -= piece;
        while (piece > 0) {
            tracking_stream_reader::event ev;
            const std::size_t used = reader.consume(at, piece, ev);
            if (used == 0 || used > piece) __builtin_trap();
            at += used;
            piece -= used;
            if (ev.kind == tracking_stream_reader::event_kind::message) {
                if (ev.size < tracking_header_bytes || ev.size > tracking_header_bytes + tracking_max_payload_bytes)
                    __builtin_trap();
                check_decoded(ev.data, ev.size, message);
            }
        }
    }
    return 0;
}
