/*
 * Collects stream bytes in one fixed buffer, first up to the end of the header, then up to the
 * length that header announces, and hands out the finished message in place. A call stops where a
 * header or a message ends, so the caller must call again with the bytes not taken. A bad header
 * latches the lost state, which only reset clears.
 */
#include "tracking_stream_reader.h"

#include <algorithm>
#include <cstring>

std::size_t tracking_stream_reader::consume(const uint8_t* data, std::size_t size, event& ev)
{
    ev = {};
    if (lost_) {
        ev.kind = event_kind::lost_framing;
        return size;
    }
    std::size_t used = 0;
    if (have_ < tracking_header_bytes) {
        used = std::min(tracking_header_bytes - have_, size);
        std::memcpy(buffer_ + have_, data, used);
        have_ += used;
        if (have_ < tracking_header_bytes) return used;
        const tracking_header h = read_tracking_header(buffer_);
        if (h.magic != tracking_magic) {
            lost_ = true;
            ev.kind = event_kind::lost_framing;
            return size;
        }
        if (h.payload_bytes > tracking_max_payload_bytes) {
            // No service sends such a message: the stream is broken, and
            // skipping what it announces could swallow gigabytes.
            lost_ = true;
            ev.kind = event_kind::oversized;
            ev.announced = h.payload_bytes;
            return size;
        }
        // An empty payload makes need_ 12, equal to have_, so the header alone completes a message
        // in this call.
        need_ = tracking_header_bytes + h.payload_bytes;
    } else {
        used = std::min(need_ - have_, size);
        std::memcpy(buffer_ + have_, data, used);
        have_ += used;
    }
    if (have_ == need_) {
        ev.kind = event_kind::message;
        ev.data = buffer_;
        ev.size = have_;
        have_ = 0;
    }
    return used;
}

void tracking_stream_reader::reset()
{
    have_ = 0;
    need_ = 0;
    lost_ = false;
}
