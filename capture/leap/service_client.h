// The tracking layer's backend for the local hand-tracking service: connects
// to its Unix-domain socket, decodes its messages (tracking_protocol.h) and
// reports them to the controller on its own thread. When the service is not
// there or goes away it reports a service disconnect and tries again every
// quarter second until stopped. Malformed messages are dropped with a warning
// on standard error; the frames before them stay the newest.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "Leap.h"

namespace Leap {

// Whom the client takes hand records from: a service running as the same
// user as this process (`self`), as root, or as `trusted` (the uid that
// HAND_TRACKING_SERVICE_USER names; -1 for none). Another local user could
// otherwise listen on the path first and feed the recording its labels.
bool service_peer_trusted(uid_t peer, uid_t self, long long trusted);

// HAND_TRACKING_SERVICE_USER as a uid: a user name or a number; -1 when it is
// not set. An unknown user gives -1 and the reason in `why`.
long long trusted_service_user(std::string& why);

// "PATH is not a socket" when something else than a socket is at `path`,
// "" when a socket or nothing is there.
std::string not_a_socket_reason(const std::string& path);

class service_client final : public tracking_backend {
public:
    explicit service_client(std::string socket_path);
    ~service_client() override;

    // Thread rules: start and stop are called by the owning controller's
    // thread, once each; stop also wakes a thread waiting in connect or read.
    void start(tracking_sink& sink) override;
    void stop() override;

    // Messages dropped so far (all connections); any thread.
    long long dropped_messages() const { return dropped_.load(); }

private:
    void run(tracking_sink& sink);
    // Reads one connection until it ends or stop; false when stop ended it.
    bool serve_connection(int fd, tracking_sink& sink);
    // Waits for the retry interval; false when stop ended the wait.
    bool wait_before_retry();

    // Connects and checks the peer; -1 when there is no service to take
    // records from (said once per stretch through `reported`).
    int connect_checked(std::string& reported);

    std::string path_;
    long long trusted_ = -1;  // HAND_TRACKING_SERVICE_USER's uid, -1 none
    int wake_fd_ = -1;  // eventfd written by stop
    std::atomic<bool> stopping_{false};
    std::atomic<long long> dropped_{0};
    std::thread thread_;
};

}  // namespace Leap
