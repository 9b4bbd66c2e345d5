/*
 * Cuts frames into UDP multicast datagrams, damages them on request and sends them at a steady
 * rate. stream_frames drives the work: it waits for a frame's due time, fetches its bytes from the
 * caller, has frame_datagrams build the datagrams and apply the faults, and passes the list to
 * datagram_sender::send_all. Faults are applied in memory before sending, with draws that depend
 * on the seed and the frame's gid, so a run can be repeated. A failure's text is kept in the
 * sender's error member, from which stream_frames hands it on.
 */
#include "datagram_sender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "stream_stamp.h"

namespace {

// Must equal pdm_rate_hz of the simulation, or the default pace here departs from the one run_live
// computes for its tracker.
constexpr double pdm_words_per_s = 4.8e6;

// Least significant byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. The
// caller makes sure that d holds at + 4 bytes.
void put_word(std::vector<unsigned char>& d, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) d[at + std::size_t(i)] = (unsigned char)(v >> (8 * i));
}

// Returns a zeroed datagram with room for the payload. a times b is the frame length in bytes.
// Offsets 16, 20 and 36 stay zero for frame_datagrams to fill, so sent_header_bytes must be at
// least 40.
std::vector<unsigned char> header(uint32_t gid, uint32_t type, uint32_t a, uint32_t b, uint32_t offset,
                                  uint32_t payload)
{
    std::vector<unsigned char> d(sent_header_bytes + payload, 0);
    put_word(d, 0, gid);
    put_word(d, 4, type);
    put_word(d, 8, a);
    put_word(d, 12, b);
    put_word(d, 24, offset);
    return d;
}

bool parse_int(const std::string& text, int& value)
{
    // Nine digits reach 999999999 at most, which fits an int, so atoi cannot overflow. A sign is
    // refused as a non-digit.
    if (text.empty() || text.size() > 9) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    value = std::atoi(text.c_str());
    return true;
}

// A percentage "0.1" as the share 0.001; digits and one point only.
bool parse_share(const std::string& text, double& share)
{
    // A point needs a digit on both sides: "0.5" gives 0.005, while ".5" and "5." are refused.
    if (text.empty() || text.size() > 12 || text.front() == '.' || text.back() == '.') return false;
    int points = 0;
    for (char ch : text) {
        if (ch == '.') ++points;
        else if (ch < '0' || ch > '9') return false;
    }
    if (points > 1) return false;
    const double percent = std::strtod(text.c_str(), nullptr);
    if (percent > 100.0) return false;
    share = percent / 100.0;
    return true;
}

}  // namespace

// Accepts forms such as number, lose:0.1%, dup:0.1%, reorder:5%, lose:3:7, dup:3:7, reverse:3 and
// junk:3, where the numbers are frame and then datagram. On false the fault may already be partly
// filled, so the caller must discard it.
bool parse_stream_fault(const std::string& text, stream_fault& fault)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t colon = text.find(':', begin);
        // For the last part colon is npos and substr cuts the huge length to what is left. A
        // trailing colon yields an empty part, which the number parsers refuse.
        parts.push_back(text.substr(begin, colon - begin));
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    const std::string& kind = parts[0];
    if (kind == "number" && parts.size() == 1) {
        fault.kind = stream_fault::number;
        return true;
    }
    if ((kind == "lose" || kind == "dup" || kind == "reorder") && parts.size() == 2 && parts[1].size() >= 2 &&
        parts[1].back() == '%')
        return parse_share(parts[1].substr(0, parts[1].size() - 1), fault.share) &&
               (fault.kind = kind == "lose"  ? stream_fault::lose_share
                           : kind == "dup"   ? stream_fault::duplicate_share
                                             : stream_fault::reorder_share,
                true);
    if ((kind == "lose" || kind == "dup") && parts.size() == 3) {
        fault.kind = kind == "lose" ? stream_fault::lose : stream_fault::duplicate;
        return parse_int(parts[1], fault.frame) && parse_int(parts[2], fault.datagram);
    }
    if ((kind == "reverse" || kind == "junk") && parts.size() == 2) {
        fault.kind = kind == "reverse" ? stream_fault::reverse : stream_fault::junk;
        fault.datagram = 0;
        return parse_int(parts[1], fault.frame);
    }
    return false;
}

// The junk carries the real frame's gid, so it differs from that frame's own datagrams in its size
// or header fields. frame_bytes must be at least 8 for the offset below.
std::vector<std::vector<unsigned char>> junk_datagrams(uint32_t frame_bytes, uint32_t gid)
{
    std::vector<std::vector<unsigned char>> junk;
    // Shorter than the header.
    std::vector<unsigned char> shorter = header(gid, 2, 4, frame_bytes / 4, 0, 0);
    shorter.resize(20);
    junk.push_back(shorter);
    // Payload running past the end of the frame.
    junk.push_back(header(gid, 2, 4, frame_bytes / 4, frame_bytes - 8, 64));
    // An offset near 2^32, whose 32-bit sum with the payload would wrap to 24.
    junk.push_back(header(gid, 2, 4, frame_bytes / 4, 0xfffffff0u, 40));
    // Another frame length.
    junk.push_back(header(gid, 2, 4, frame_bytes / 4 + 1, 0, 64));
    // A length product that equals the frame length only in 32 bits.
    junk.push_back(header(gid, 2, 2, 0x80000000u + frame_bytes / 2, 0, 64));
    // Starts behind the header to leave its fields intact; the 20-byte datagram ends before that
    // and is skipped.
    for (auto& d : junk)
        for (std::size_t i = sent_header_bytes; i < d.size(); ++i) d[i] = 0xa5;
    return junk;
}

std::vector<std::vector<unsigned char>> frame_datagrams(const unsigned char* frame, uint32_t frame_bytes,
                                                        uint32_t gid, int frame_index,
                                                        const stream_settings& settings)
{
    // At least 1, because a payload size of 0 would divide by zero in the next line.
    const uint32_t piece = std::max<uint32_t>(1, std::min(settings.payload_bytes, max_payload_bytes));
    // Rounded up so that the rest gets its own datagram: 206800 bytes in pieces of 1400 give 148,
    // the last with 1000 bytes.
    const uint32_t count = (frame_bytes + piece - 1) / piece;
    std::vector<std::vector<unsigned char>> out;
    out.reserve(count + 8);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t offset = k * piece;
        const uint32_t n = std::min(piece, frame_bytes - offset);
        std::vector<unsigned char> d = header(gid, 2, 4, frame_bytes / 4, offset, n);
        // The index stays in the header through shuffling and swapping, and the fault loop reads
        // it back from there.
        put_word(d, 16, k);
        put_word(d, 20, count);
        put_word(d, 36, settings.start_offset);
        std::memcpy(d.data() + sent_header_bytes, frame + offset, n);
        out.push_back(std::move(d));
    }
    if (settings.shuffle) {
        // Seeded per frame, so each gid has its own order, independent of the frames sent before
        // it.
        std::mt19937 rng(settings.seed + gid);
        std::shuffle(out.begin(), out.end(), rng);
    }
    // Faults address datagrams by their index in the frame before reordering.
    std::vector<std::vector<unsigned char>> faulty;
    bool reversed = false, junked = false;
    double lose_share = 0, duplicate_share = 0, reorder_share = 0;
    for (const stream_fault& f : settings.faults) {
        // Shares do not add up: of several faults of one share kind, the last in the list counts.
        if (f.kind == stream_fault::lose_share) lose_share = f.share;
        if (f.kind == stream_fault::duplicate_share) duplicate_share = f.share;
        if (f.kind == stream_fault::reorder_share) reorder_share = f.share;
        if (f.frame == frame_index) {
            reversed |= f.kind == stream_fault::reverse;
            junked |= f.kind == stream_fault::junk;
        }
    }
    // A generator apart from the shuffle's, so switching the shuffle on does not change the draws.
    std::mt19937 draws(settings.seed * 2654435761u + gid);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Every datagram takes its three draws, so that one share does not
        // change where the others strike. A reordered datagram changes
        // places with the next one before it is sent.
        const double lose_draw = uniform(draws), duplicate_draw = uniform(draws), reorder_draw = uniform(draws);
        // The displaced datagram is now at i + 1 and may be moved on again in the next round. With
        // a share of 1, A B C is sent as B C A.
        if (reorder_draw < reorder_share && i + 1 < out.size()) std::swap(out[i], out[i + 1]);
        // Read after the swap, so lose and dup faults hit the datagram they name wherever it now
        // stands.
        const int k = int(out[i][16] | out[i][17] << 8 | out[i][18] << 16 | out[i][19] << 24);
        bool lost = false;
        int copies = 1;
        for (const stream_fault& f : settings.faults)
            if (f.frame == frame_index && f.datagram == k) {
                if (f.kind == stream_fault::lose) lost = true;
                if (f.kind == stream_fault::duplicate) ++copies;
            }
        if (lose_draw < lose_share) lost = true;
        if (duplicate_draw < duplicate_share) ++copies;
        // Loss wins over duplication: a datagram marked for both is not sent at all.
        if (lost) continue;
        for (int c = 0; c < copies; ++c) faulty.push_back(out[i]);
        // Junk goes between the frame's first and second datagrams, so the
        // receiver sees it in the middle of a frame.
        if (junked && i == 0)
            for (auto& j : junk_datagrams(frame_bytes, gid)) faulty.push_back(std::move(j));
    }
    // Done last, so copies and junk are reversed along with the rest.
    if (reversed) std::reverse(faulty.begin(), faulty.end());
    return faulty;
}

// Does not throw: a failure leaves its text in error, and the caller must check ok() before
// relying on the sender.
datagram_sender::datagram_sender(const stream_settings& settings)
{
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return;
    }
    // A TTL of 1 keeps the datagrams on the local network; loopback lets a receiver on this same
    // machine get them.
    const unsigned char ttl = 1, loop = 1;
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // 4 MiB, many times a default frame of 206800 bytes. The system may grant less, which is not
    // treated as an error.
    const int send_buffer = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (!settings.interface_address.empty()) {
        in_addr interface{};
        if (inet_pton(AF_INET, settings.interface_address.c_str(), &interface) != 1 ||
            setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
            error = "cannot send from interface " + settings.interface_address;
            return;
        }
    }
    destination.sin_family = AF_INET;
    destination.sin_port = htons(uint16_t(settings.port));
    if (inet_pton(AF_INET, settings.group.c_str(), &destination.sin_addr) != 1)
        error = "not a dotted IPv4 group: " + settings.group;
}

datagram_sender::~datagram_sender()
{
    if (sock >= 0) close(sock);
}

// Sends one datagram, waiting as long as the queue stays full. Other failures are stored in error.
bool datagram_sender::send(const std::vector<unsigned char>& datagram)
{
    if (!ok()) return false;
    for (;;) {
        const ssize_t n = sendto(sock, datagram.data(), datagram.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
        if (n == ssize_t(datagram.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        // The interface queue is full for a moment: wait for it to drain.
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        error = std::string("sendto: ") + (n < 0 ? std::strerror(errno) : "short datagram");
        return false;
    }
}

// Hands over up to 256 datagrams per system call: 600 go as 256, 256 and 88 if each call takes its
// whole batch. An empty list succeeds without a call.
bool datagram_sender::send_all(const std::vector<std::vector<unsigned char>>& datagrams)
{
    if (!ok()) return false;
    constexpr std::size_t batch = 256;
    messages.resize(batch);
    pieces.resize(batch);
    for (std::size_t first = 0; first < datagrams.size();) {
        const std::size_t n = std::min(batch, datagrams.size() - first);
        for (std::size_t i = 0; i < n; ++i) {
            // iovec has no const pointer, but sending only reads the bytes. The datagrams must
            // stay in place until the call returns.
            pieces[i].iov_base = const_cast<unsigned char*>(datagrams[first + i].data());
            pieces[i].iov_len = datagrams[first + i].size();
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &destination;
            messages[i].msg_hdr.msg_namelen = sizeof destination;
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(sock, messages.data(), unsigned(n), 0);
        if (sent > 0) {
            // sendmmsg may take only part of the batch. The next round starts at the first unsent
            // datagram, and an error that cut the batch short shows up there.
            first += std::size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        error = std::string("sendmmsg: ") + (sent < 0 ? std::strerror(errno) : "nothing sent");
        return false;
    }
    return true;
}

// loops of 0 repeats until stop is set; frames must then be at least 1, because stop is read only
// inside the inner loop. Returns true at the end or on a stop, false with error filled.
bool stream_frames(const stream_settings& settings, uint32_t frame_bytes, int frames, int loops,
                   const std::function<const unsigned char*(int)>& frame,
                   const std::function<void(int, long long)>& on_sent, const std::atomic<int>& stop,
                   std::string& error)
{
    datagram_sender sender(settings);
    if (!sender.ok()) {
        error = sender.error;
        return false;
    }
    const double rate = settings.frames_per_s > 0 ? settings.frames_per_s : pdm_words_per_s / (frame_bytes / 4.0);
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = std::chrono::steady_clock::now();
    const bool numbered = std::any_of(settings.faults.begin(), settings.faults.end(),
                                      [](const stream_fault& f) { return f.kind == stream_fault::number; });
    // Stamps go into a copy, as the caller's frame is const and is sent again unchanged in later
    // passes.
    std::vector<unsigned char> stamped(numbered ? frame_bytes : 0);
    long long sent = 0;
    for (int pass = 0; loops == 0 || pass < loops; ++pass) {
        for (int f = 0; f < frames; ++f) {
            if (stop.load()) return true;
            // Due times are counted from the start, so late wake-ups do not add up. After a delay,
            // overdue frames go out without waiting until the schedule is met again.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * double(sent)));
            const uint32_t gid = settings.first_gid + uint32_t(sent);
            const unsigned char* bytes = frame(f);
            if (numbered) {
                std::memcpy(stamped.data(), bytes, frame_bytes);
                // Stamped with the running count, not f, so numbering continues across passes.
                stamp_frame(stamped.data(), frame_bytes, uint32_t(sent), uint32_t(stamp_ticks_now()));
                bytes = stamped.data();
            }
            // Faults name frames of the stream, counted over all passes.
            if (!sender.send_all(frame_datagrams(bytes, frame_bytes, gid, int(sent), settings))) {
                error = sender.error;
                return false;
            }
            // Gets the count before it is raised, 0 for the first frame. Time spent in the
            // callback comes out of the wait for the next frame.
            if (on_sent) on_sent(f, sent);
            ++sent;
        }
    }
    return true;
}
