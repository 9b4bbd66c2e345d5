/*
 * Keeps one thread connected to the local hand-tracking service and turns its byte stream into
 * sink calls. The thread connects, checks which user serves the socket, then reads and decodes
 * until the connection ends, and starts over after a pause. Each accepted connection is framed by
 * service_connected and service_disconnected, with frames and device lists reported in between.
 * Stopping works through a flag and an eventfd that both of the thread's waits poll, so neither
 * has to run out first.
 */
#include "service_client.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tracking_stream_reader.h"

namespace Leap {

namespace {

constexpr int retry_interval_ms = 250;
constexpr int warnings_per_connection = 10;  // further drops are only counted

// The copy into sun_path has no bound of its own: it relies on start having refused overlong paths
// before the thread exists. Returns -1 with errno set on failure.
int connect_to(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, which connect_checked still needs for its message.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string user_name(uid_t uid)
{
    char buffer[4096];
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

}  // namespace

// With self 1001, a peer 1000 is accepted only if `trusted` is 1000; with -1 the last test is
// skipped, leaving self and root.
bool service_peer_trusted(uid_t peer, uid_t self, long long trusted)
{
    return peer == self || peer == 0 || (trusted >= 0 && (long long)peer == trusted);
}

long long trusted_service_user(std::string& why)
{
    const char* value = std::getenv(tracking_service_user_variable);
    if (!value || !*value) return -1;
    char* end = nullptr;
    errno = 0;
    // strtoull does not clear errno and accepts a minus sign by wrapping the value, hence the
    // reset above and the '-' test below. "1000" is taken as a uid without a lookup; "12ab" stops
    // at 'a' and is looked up as a user name. The limit leaves out 0xffffffff, which is uid_t's -1
    // and no valid user.
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (*end == '\0' && errno == 0 && value[0] != '-' && number <= 0xfffffffeull) return (long long)number;
    char buffer[4096];
    passwd entry;
    passwd* found = nullptr;
    if (getpwnam_r(value, &entry, buffer, sizeof buffer, &found) == 0 && found) return (long long)found->pw_uid;
    why = std::string(tracking_service_user_variable) + " names no user: " + value;
    return -1;
}

std::string not_a_socket_reason(const std::string& path)
{
    struct stat st;
    // A failed stat also gives "", so the caller falls back on the error from connect.
    if (stat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return "";
    return path + " is not a socket";
}

service_client::service_client(std::string socket_path) : path_(std::move(socket_path)) {}

service_client::~service_client()
{
    // The thread must be joined before wake_fd_ is closed, since it polls that descriptor;
    // destroying a joinable std::thread would also end the program.
    stop();
    if (wake_fd_ >= 0) close(wake_fd_);
}

void service_client::start(tracking_sink& sink)
{
    // Made before the thread, whose waits depend on it. On this or the path error no thread is
    // started, and stop then has nothing to join.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        std::fprintf(stderr, "Hand tracking: eventfd: %s\n", std::strerror(errno));
        return;
    }
    if (path_.empty() || path_.size() > tracking_max_socket_path) {
        std::fprintf(stderr, "Hand tracking: the socket path must hold 1 to %zu bytes, not %zu (%s)\n",
                     tracking_max_socket_path, path_.size(), tracking_socket_variable);
        return;
    }
    std::string why;
    // Set before the thread is created, so the thread can read it without a lock.
    trusted_ = trusted_service_user(why);
    if (!why.empty()) std::fprintf(stderr, "Hand tracking: %s\n", why.c_str());
    thread_ = std::thread([this, &sink] { run(sink); });
}

void service_client::stop()
{
    // The flag is set before the write, so a thread woken by the eventfd finds it set. Nothing
    // reads the eventfd back, so it stays readable and later polls return at once too.
    stopping_.store(true);
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
}

bool service_client::wait_before_retry()
{
    pollfd p{wake_fd_, POLLIN, 0};
    poll(&p, 1, retry_interval_ms);
    // The flag decides, not poll's result: a timeout and an interrupting signal both mean try
    // again, the latter just sooner.
    return !stopping_.load();
}

int service_client::connect_checked(std::string& reported)
{
    // Prints a reason only when it differs from the last one, so retrying four times a second does
    // not repeat the same line. A successful connection clears it, and the same reason is then
    // printed anew.
    auto say = [&reported](const std::string& text) {
        if (text != reported) std::fprintf(stderr, "Hand tracking: %s\n", text.c_str());
        reported = text;
    };
    const int fd = connect_to(path_);
    if (fd < 0) {
        // Saved first, because the stat in not_a_socket_reason can change errno.
        const int error = errno;
        const std::string not_socket = not_a_socket_reason(path_);
        say(!not_socket.empty() ? not_socket + ", retrying"
                                : "no service at " + path_ + " (" + std::strerror(error) + "), retrying");
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The uid comes from the kernel, not from anything the service sends, and is checked before a
    // byte is read.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        say("cannot tell who serves " + path_ + ": " + std::strerror(errno) + ", retrying");
        close(fd);
        return -1;
    }
    if (!service_peer_trusted(peer.uid, getuid(), trusted_)) {
        say("refusing the service at " + path_ + ": it runs as " + user_name(peer.uid) +
            ", not as you or root (" + tracking_service_user_variable +
            " names a user to trust), retrying");
        close(fd);
        return -1;
    }
    reported.clear();
    return fd;
}

void service_client::run(tracking_sink& sink)
{
    std::string reported;
    while (!stopping_.load()) {
        const int fd = connect_checked(reported);
        if (fd < 0) {
            if (!wait_before_retry()) break;
            continue;
        }
        sink.service_connected();
        const bool go_on = serve_connection(fd, sink);
        close(fd);
        // Sent before the test for stop, so every service_connected gets its counterpart. The
        // pause that follows also keeps a service that accepts and closes at once from causing a
        // busy loop.
        sink.service_disconnected();
        if (!go_on || !wait_before_retry()) break;
    }
}

bool service_client::serve_connection(int fd, tracking_sink& sink)
{
    // New for each connection, so an unfinished message is not continued with the next
    // connection's bytes. `message` is reused between decodes: a sink must copy what it wants to
    // keep.
    tracking_stream_reader reader;
    tracking_message message;
    uint8_t bytes[4096];
    int warnings = 0;
    auto drop = [&](const char* why, uint32_t announced) {
        dropped_.fetch_add(1);
        if (warnings < warnings_per_connection) {
            if (announced)
                std::fprintf(stderr, "Hand tracking: dropped a message from the service: %s (%u bytes)\n",
                             why, announced);
            else
                std::fprintf(stderr, "Hand tracking: dropped a message from the service: %s\n", why);
        }
        // Counts silent drops too, so equality holds once per connection: the tenth drop prints
        // its warning and this notice, the eleventh prints nothing.
        if (++warnings == warnings_per_connection)
            std::fprintf(stderr, "Hand tracking: further dropped messages are not reported\n");
    };

    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_.load()) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Hand tracking: poll: %s\n", std::strerror(errno));
            return true;
        }
        // Tested before the socket, so stop takes effect even while data keeps coming; what is
        // unread is left.
        if (p[1].revents) return false;
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the service closed its end. Returning true asks run to reconnect, false to
        // finish.
        if (n <= 0) {
            if (n < 0) std::fprintf(stderr, "Hand tracking: read: %s\n", std::strerror(errno));
            std::fprintf(stderr, "Hand tracking: the service closed the connection\n");
            return true;
        }
        const uint8_t* at = bytes;
        std::size_t left = std::size_t(n);
        // One read can hold several messages or part of one. If 100 of 4096 bytes are consumed,
        // the next round starts at byte 100 with 3996 left.
        while (left > 0) {
            tracking_stream_reader::event ev;
            const std::size_t used = reader.consume(at, left, ev);
            at += used;
            left -= used;
            using kind = tracking_stream_reader::event_kind;
            if (ev.kind == kind::oversized) {
                drop(describe(tracking_decode_error::oversized), ev.announced);
                std::fprintf(stderr, "Hand tracking: a message longer than %u bytes breaks the stream, reconnecting\n",
                             tracking_max_payload_bytes);
                return true;
            } else if (ev.kind == kind::lost_framing) {
                drop(describe(tracking_decode_error::bad_magic), 0);
                std::fprintf(stderr, "Hand tracking: lost the message boundaries, reconnecting\n");
                return true;
            } else if (ev.kind == kind::message) {
                // A message that fails to decode is dropped alone and reading goes on, unlike the
                // two cases above, where the start of the next message is no longer known.
                const tracking_decode_error e = decode_tracking_message(ev.data, ev.size, message);
                if (e != tracking_decode_error::none)
                    drop(describe(e), 0);
                else if (message.type == tracking_message_type::frame)
                    sink.frame_arrived(message.frame);
                else
                    sink.devices_changed(message.devices);
            }
        }
    }
    return false;
}

}  // namespace Leap
