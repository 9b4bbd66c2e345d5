/*
 * Builds one frame at a time from datagrams that may come in any order within it. The sum of
 * payload bytes and the coverage bits change together, so a sum of 0 means that no bit is set. A
 * datagram with a new gid abandons an unfinished frame.
 */
#include "frame_reassembler.h"

#include <cstdio>
#include <cstring>

#include "datagram.h"

void frame_reassembler::reset(uint32_t frame_len)
{
    *this = frame_reassembler{};
    frame_len_ = frame_len;
    coverage_.resize(frame_len);
}

bool frame_reassembler::take(const unsigned char* bytes, std::size_t length, unsigned char* frame, int slot)
{
    ++since_progress_.datagrams;
    const datagram_check check = check_datagram(bytes, length, frame_len_);
    if (check.verdict != datagram_verdict::accept && check.verdict != datagram_verdict::other_type) {
        ++dropped_datagrams;
        if (check.verdict == datagram_verdict::length_mismatch) ++since_progress_.other_length;
        else ++since_progress_.malformed;
        return false;
    }
    if (check.verdict == datagram_verdict::other_type) ++since_progress_.other_type;
    const uint32_t gid = check.gid;
    // A late repeat of the frame just completed would start it afresh.
    if (check.verdict == datagram_verdict::accept && have_last_ && gid == last_gid_ && gid == prev_gid_ && sum_ == 0) {
        ++repeated_datagrams;
        ++since_progress_.repeated;
        return false;
    }
    if (!first_ && gid != prev_gid_ && sum_ != 0) {
        std::printf("Error in capture of gid %u to %d\n", prev_gid_, slot);
        ++incomplete_frames;
        ++since_progress_.incomplete;
    }
    if (first_ || gid != prev_gid_) {
        // With a sum of 0 the bits are already clear, so the sweep is skipped.
        if (sum_ != 0) coverage_.clear();
        sum_ = 0;
    }
    // Datagrams of another type get here too, so their gid can end a partial frame.
    prev_gid_ = gid;
    first_ = false;
    if (check.verdict != datagram_verdict::accept || check.payload_bytes == 0) return false;

    const uint64_t begin = check.payload_offset;
    const uint64_t end = begin + check.payload_bytes;
    // One byte already present refuses the whole datagram, before anything is copied.
    if (!coverage_.is_clear(begin, end)) {
        ++repeated_datagrams;
        ++since_progress_.repeated;
        return false;
    }
    coverage_.mark(begin, end);
    std::memcpy(frame + begin, bytes + datagram_header_bytes, check.payload_bytes);
    sum_ += check.payload_bytes;
    if (sum_ != uint64_t(frame_len_)) return false;

    // After gid 7, gid 10 adds 2. Unsigned arithmetic keeps this right when the gid wraps:
    // 4294967295 followed by 0 adds 0.
    if (have_last_) skipped = int(uint32_t(skipped) + (gid - last_gid_ - 1u));
    last_gid_ = gid;
    have_last_ = true;
    since_progress_ = {};
    coverage_.clear();
    sum_ = 0;
    return true;
}
