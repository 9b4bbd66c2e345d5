#include "recording_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace {

constexpr int stop_poll_ms = 100;  // a waiting write looks at the stop request this often
constexpr std::size_t record_line_capacity = 8192;  // 52 tokens of at most 48 characters, and the line end

// Regular files are written as they are; a pipe, socket or device is made
// non-blocking, so that a reader that does not read cannot hold the run.
bool prepare(int fd)
{
    struct stat st;
    // A failed fstat counts as not regular, so that file is neither truncated nor patched later.
    if (fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return false;
}

}  // namespace

recording_writer::recording_writer(std::FILE* data, std::string data_name, std::FILE* leap, std::string leap_name,
                                   const std::atomic<int>* stop)
    : stop_(stop)
{
    data_.fd = fileno(data);
    data_.name = std::move(data_name);
    data_.regular = prepare(data_.fd);
    std::setvbuf(data, nullptr, _IONBF, 0);
    if (leap) {
        leap_.fd = fileno(leap);
        leap_.name = std::move(leap_name);
        leap_.regular = prepare(leap_.fd);
        std::setvbuf(leap, nullptr, _IONBF, 0);
    }
}

void recording_writer::report(const target& t, int error)
{
    // Only the first error is printed; error 0 stands for a short write that left no errno.
    if (!failed_)
        std::fprintf(stderr, "ERROR: cannot write %s: %s\n", t.name.c_str(),
                     error ? std::strerror(error) : "write error");
    failed_ = true;
}

recording_writer::result recording_writer::write_all(target& t, const void* bytes, std::size_t size)
{
    const auto* at = static_cast<const unsigned char*>(bytes);
    std::size_t left = size;
    auto last_progress = std::chrono::steady_clock::now();
    while (left > 0) {
        const ssize_t n = write(t.fd, at, left);
        if (n > 0) {
            at += n;
            left -= std::size_t(n);
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // After a stop request the frame is finished while the reader
            // reads, and cut when it has taken nothing for stalled_after.
            if (stop_ && stop_->load() && std::chrono::steady_clock::now() - last_progress >= stalled_after) {
                partial_ = left < size;
                return result::stopped;
            }
            pollfd p{t.fd, POLLOUT, 0};
            poll(&p, 1, stop_poll_ms);
            continue;
        }
        report(t, n < 0 ? errno : ENOSPC);
        partial_ = !t.regular && left < size;
        return result::failed;
    }
    return result::ok;
}

void recording_writer::cut_back()
{
    // ftruncate runs before failed_ is tested, so both files are cut even when an error was
    // already reported. With a 16-byte header and one whole 1000-byte frame, the data file returns
    // to 1016 bytes.
    for (target* t : {&data_, &leap_})
        if (t->fd >= 0 && t->regular && ftruncate(t->fd, off_t(t->bytes)) != 0 && !failed_) report(*t, errno);
}

recording_writer::result recording_writer::write_header(const recording_header& header)
{
    // The recording starts here: what the files held before is replaced.
    for (target* t : {&data_, &leap_})
        if (t->fd >= 0 && t->regular && ftruncate(t->fd, 0) != 0) {
            report(*t, errno);
            return result::failed;
        }
    const result r = write_all(data_, &header, sizeof header);
    if (r != result::ok) {
        cut_back();
        return r;
    }
    data_.bytes = sizeof header;
    header_written_ = true;
    return r;
}

recording_writer::result recording_writer::write_frame(const leap_frame_data_t* record, const unsigned char* bytes,
                                                       std::size_t size)
{
    std::size_t line_size = 0;
    if (record && leap_.fd >= 0) {
        char line[record_line_capacity];
        // The line is built in memory first, so its length is known and it goes out through
        // write_all like the data.
        std::FILE* memory = fmemopen(line, sizeof line, "w");
        if (!memory) {
            report(leap_, errno);
            return result::failed;
        }
        write_leap_record(memory, *record);
        const long length = std::ftell(memory);
        std::fclose(memory);
        line_size = length > 0 ? std::size_t(length) : 0;
        const result r = write_all(leap_, line, line_size);
        if (r != result::ok) {
            cut_back();
            return r;
        }
    }
    const result r = write_all(data_, bytes, size);
    if (r != result::ok) {
        // The frame's record must go too, or the pair would no longer match.
        cut_back();
        return r;
    }
    // Both counters move only here, after both writes succeeded; moving one earlier would make
    // cut_back keep half a pair.
    leap_.bytes += line_size;
    data_.bytes += size;
    ++frames_;
    return result::ok;
}

bool recording_writer::finish()
{
    if (!header_written_ || !data_.regular) return true;
    const uint32_t count = uint32_t(frames_);
    // frame_count lies at offset 8, behind two 4-byte fields.
    const ssize_t n = pwrite(data_.fd, &count, sizeof count, off_t(offsetof(recording_header, frame_count)));
    if (n == ssize_t(sizeof count)) return true;
    report(data_, n < 0 ? errno : 0);
    return false;
}
