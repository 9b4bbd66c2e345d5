// Splits the byte stream from the hand-tracking service into whole messages
// (header and payload, see tracking_protocol.h). Holds at most one message
// (12 + 4096 bytes); allocates nothing. Not thread-safe: one reader per
// connection, used by that connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracking_protocol.h"

class tracking_stream_reader {
public:
    enum class event_kind {
        none,          // the bytes were taken, nothing completed
        message,       // data[size] holds one whole message, valid until the next consume
        oversized,     // a header announced `announced` payload bytes, over the limit: the stream is lost
        lost_framing,  // a header without the magic: the stream cannot be followed any more
    };
    struct event {
        event_kind kind = event_kind::none;
        const uint8_t* data = nullptr;
        std::size_t size = 0;
        uint32_t announced = 0;
    };

    // Takes bytes from data[size] up to the next event and returns how many it
    // took (size, or fewer when an event ends early). After oversized or
    // lost_framing every call takes everything and reports lost_framing,
    // until reset.
    std::size_t consume(const uint8_t* data, std::size_t size, event& ev);

    // Forgets any partial message: for a new connection.
    void reset();

private:
    uint8_t buffer_[tracking_header_bytes + tracking_max_payload_bytes];
    std::size_t have_ = 0;  // bytes of the current message in buffer_
    std::size_t need_ = 0;  // its whole length, once the header is in
    bool lost_ = false;
};
