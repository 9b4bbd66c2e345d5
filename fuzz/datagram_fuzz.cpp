// The receiver's datagram checks and frame reassembly on untrusted bytes.
// Input: one byte choosing the frame length (4 x (1 + b) bytes), then
// datagrams, each as a little-endian u16 length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "datagram.h"
#include "mc_joint_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const int frame_len = 4 * (1 + data[0]);
    capture_raw_multicast_data rx("239.0.0.1", 6001);
    rx.allocate_ring(frame_len);
    std::size_t at = 1;
    bool first = true;
    while (at + 2 <= size) {
        const std::size_t n = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8;
        at += 2;
        const std::size_t length = n < size - at ? n : size - at;
        const unsigned char* datagram = data + at;
        at += length;
        if (first) {
            const frame_size_check c = check_first_datagram(datagram, length);
            if (c.verdict == frame_size_verdict::accept && (c.frame_len == 0 || c.frame_len % 4 || c.frame_len > max_frame_bytes))
                std::abort();
            first = false;
        }
        rx.take_datagram(datagram, length);
        const int filling = rx.ring.producer_index();
        if (filling < 0 || filling >= rx.ring.size()) std::abort();
        // The consumer claims now and then; what it holds is never being written.
        if (length % 3 == 0) {
            const int i = rx.ring.claim();
            if (i >= rx.ring.size() || (i >= 0 && i == rx.ring.producer_index())) std::abort();
        }
    }
    rx.running = false;
    return 0;
}
