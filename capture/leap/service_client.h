// The tracking layer's backend for the local hand-tracking service: connects
// to its Unix-domain socket, decodes its messages (tracking_protocol.h) and
// reports them to the controller on its own thread. When the service is not
// there or goes away it reports a service disconnect and tries again every
// quarter second until stopped. Malformed messages are dropped with a warning
// on standard error; the frames before them stay the newest.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "Leap.h"

namespace Leap {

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

    std::string path_;
    int wake_fd_ = -1;  // eventfd written by stop
    std::atomic<bool> stopping_{false};
    std::atomic<long long> dropped_{0};
    std::thread thread_;
};

}  // namespace Leap
