/*
 * Serves tracking frames on a Unix socket from one thread, which owns the client list while it
 * runs. Other threads leave hands or raw bytes under the mutex, or set an atomic flag, and then
 * write to an eventfd that interrupts the thread's poll. On each pass the thread accepts clients,
 * takes what was left for it, and sends a frame if tracking_schedule says one is due. start makes
 * the socket and the eventfd before the thread, and stop joins the thread before it closes them.
 */
#include "tracking_service.h"

#include "stream_stamp.h"
#include "tracking_schedule.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

void copy3(const float* from, float* to)
{
    for (int i = 0; i < 3; ++i) to[i] = from[i];
}

tracking_hand hand_from_slot(const leap_hand_data_t& slot, bool left)
{
    tracking_hand h;
    h.id = slot.id;
    h.left = left;
    copy3(slot.elbow, h.elbow);
    copy3(slot.wrist, h.wrist);
    copy3(slot.palm, h.palm);
    h.finger_count = 5;
    for (int k = 0; k < 5; ++k) copy3(slot.tips[k], h.tips[k]);
    return h;
}

// Copies the terminator too, so the path must be shorter than sun_path; start checks the length
// before calling this.
sockaddr_un socket_address(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

bool make_private_folder(const std::string& folder, std::string& error)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    // An existing folder got past mkdir, so its type, owner and mode are checked here. lstat does
    // not follow a link, so a link to a directory is refused. Mode 0750 fails because 0750 & 077
    // is 050.
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        error = folder + " is not a private folder of this user (owner uid " + std::to_string(st.st_uid) +
                ", mode " + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                std::to_string(st.st_mode & 7) + "): remove it, or set " + tracking_socket_variable;
        return false;
    }
    return true;
}

tracking_frame frame_from_record(const leap_frame_data_t& hands, uint64_t frame_id)
{
    tracking_frame f;
    f.id = frame_id;
    const bool right_first = frame_id % 2 == 1;
    const leap_hand_data_t* order[2] = {&hands.left, &hands.right};
    if (right_first) std::swap(order[0], order[1]);
    // Handedness comes from the slot's address, so it survives the swap above. A slot with id 0 is
    // skipped; with one hand present the order makes no difference.
    for (const leap_hand_data_t* slot : order)
        if (slot->id != 0) f.hands[f.hand_count++] = hand_from_slot(*slot, slot == &hands.left);
    return f;
}

tracking_service::tracking_service(settings s) : settings_(std::move(s)) {}

tracking_service::~tracking_service() { stop(); }

bool tracking_service::start(std::string& error)
{
    const std::string& path = settings_.socket_path;
    if (path.empty() || path.size() > tracking_max_socket_path) {
        error = "the tracking socket path must hold 1 to " + std::to_string(tracking_max_socket_path) +
                " bytes: '" + path + "'";
        return false;
    }
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(settings_.frames_per_second >= 1.0 && settings_.frames_per_second <= 1000.0)) {
        error = "the tracking frame rate must lie between 1 and 1000 frames/s";
        return false;
    }
    if (settings_.socket_mode > 0777) {
        error = "the tracking socket mode must lie between 0 and 0777";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.substr(0, slash) == private_tracking_folder() &&
        !make_private_folder(path.substr(0, slash), error))
        return false;
    const sockaddr_un addr = socket_address(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        // A socket file nobody answers on is left over from an earlier run.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connecting is the test for a live service: a leftover socket file refuses the
        // connection, and is then removed because bind fails on a path that exists.
        const bool answered =
            probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (answered) {
            error = "a hand-tracking service already listens on " + path;
            return false;
        }
        unlink(path.c_str());
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot serve hand tracking on " + path + ": " + std::strerror(errno);
        // The path is not unlinked here: if bind failed, the file there is not this service's.
        // Once bind has succeeded, the failure branches below do remove it.
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // The mode is set before listen: until then no client can connect.
    if (chmod(path.c_str(), mode_t(settings_.socket_mode)) != 0 || listen(listen_fd_, 8) != 0) {
        error = "cannot serve hand tracking on " + path + ": " + std::strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(path.c_str());
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(path.c_str());
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void tracking_service::stop()
{
    // The flag is set before the wake, so the thread finds it when poll returns. After the join
    // nobody else uses clients_, which can then be closed without a lock. Reset descriptors make a
    // second call, such as the destructor's, do nothing more.
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) close(fd);
    clients_.clear();
    clients_count_.store(0);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(settings_.socket_path.c_str());
        listen_fd_ = -1;
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
}

void tracking_service::wake()
{
    // Before start there is nothing to wake; hands set by then stay in hands_ and the thread's
    // first pass picks them up.
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void tracking_service::set_hands(const leap_frame_data_t& hands)
{
    {
        // Two calls before the thread wakes leave just the later hands, and one change. send_raw
        // queues its messages instead, so none replaces another.
        std::lock_guard lock(mutex_);
        hands_ = hands;
        hands_changed_ = true;
    }
    wake();
}

void tracking_service::set_paused(bool paused)
{
    paused_.store(paused);
    wake();
}

void tracking_service::send_raw(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard lock(mutex_);
        raw_.push_back(bytes);
    }
    wake();
}

void tracking_service::broadcast(const std::vector<uint8_t>& bytes)
{
    // A client that cannot take a whole message within the send time-out
    // has stopped reading: it is dropped rather than sent half a message.
    for (auto it = clients_.begin(); it != clients_.end();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = send(*it, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n == ssize_t(bytes.size())) {
            ++it;
            continue;
        }
        close(*it);
        it = clients_.erase(it);
    }
    clients_count_.store(int(clients_.size()));
}

void tracking_service::accept_clients()
{
    for (;;) {
        // The listening socket is non-blocking, so the loop ends once no connection is waiting.
        // The accepted socket blocks, which is what gives the 200 ms send time-out below its
        // effect.
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const timeval send_timeout{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        const std::vector<uint8_t> devices = encode_device_list({{true, settings_.device_name}});
        // The device list goes out before the client joins clients_, so no tracking frame can
        // precede it.
        if (send(fd, devices.data(), devices.size(), MSG_NOSIGNAL) != ssize_t(devices.size())) {
            close(fd);
            continue;
        }
        clients_.push_back(fd);
        clients_count_.store(int(clients_.size()));
    }
}

void tracking_service::run()
{
    using clock = std::chrono::steady_clock;
    const auto origin = clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(clock::now() - origin).count(); };
    tracking_schedule schedule(settings_.frames_per_second);
    const int paused_poll_ms = int(std::ceil(1000.0 / settings_.frames_per_second));
    uint64_t frame_id = 0;
    while (!stopping_.load()) {
        const double wait_s = schedule.next_frame() - seconds();
        // Rounded up, so that a wait of 0.3 ms does not become 0 and spin. While paused the due
        // time may be long past, which would also give 0, hence the fixed interval: 10 ms at 110
        // frames per second.
        const int wait_ms = paused_.load() ? paused_poll_ms : int(std::max(0.0, std::ceil(wait_s * 1000.0)));
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        poll(p, 2, wait_ms);
        if (stopping_.load()) break;
        if (p[0].revents & POLLIN) accept_clients();
        if (p[1].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = read(wake_fd_, &count, sizeof count);
            (void)ignored;
        }

        leap_frame_data_t hands;
        bool changed;
        std::vector<std::vector<uint8_t>> raw;
        {
            // Copies and swaps under the lock but sends after releasing it, so a slow client does
            // not hold up set_hands.
            std::lock_guard lock(mutex_);
            hands = hands_;
            changed = hands_changed_;
            hands_changed_ = false;
            raw.swap(raw_);
        }
        for (const auto& bytes : raw) broadcast(bytes);
        if (changed) schedule.hands_changed(seconds());
        // Raw bytes and hand changes have been handled by now even while paused, so just the
        // regular frame is held back.
        if (paused_.load() || seconds() < schedule.next_frame()) continue;
        // Ids rise even when two frames fall into the same 100 us tick: the second takes the
        // previous id plus 1.
        frame_id = settings_.clock_ids ? std::max(frame_id + 1, stamp_ticks_now()) : frame_id + 1;
        broadcast(encode_tracking_frame(frame_from_record(hands, frame_id)));
        frames_sent_.fetch_add(1);
        schedule.frame_sent(seconds());
    }
}
