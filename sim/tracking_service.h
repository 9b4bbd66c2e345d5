// The simulator's hand-tracking service: serves the tracking protocol
// (tracking_protocol.h) on a Unix-domain socket, reporting the hands of the
// scene it is given at a tracker's rate. Each client gets the device list
// when it connects, then tracking frames at about frames_per_second, one of
// them at once whenever the hands change (tracking_schedule.h). Frame ids
// count up from 1 (or from the clock, settings::clock_ids).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "leap_record.h"
#include "tracking_protocol.h"

// The tracking frame that reports hands: one hand per slot whose id is not 0,
// handedness from the slot, finger_count 5. Two hands are listed left first
// for even ids and right first for odd ids, as a tracker lists them in
// either order.
tracking_frame frame_from_record(const leap_frame_data_t& hands, uint64_t frame_id);

// Creates `folder` with mode 0700 when missing. True when it is a directory
// (not a link) of this user that nobody else may enter; false with the
// reason in error otherwise.
bool make_private_folder(const std::string& folder, std::string& error);

class tracking_service {
public:
    struct settings {
        std::string socket_path;
        double frames_per_second = 110.0;
        std::string device_name = "array_simulator tracker";
        // Frame ids are the time each frame is sent (stream_stamp.h), still
        // counting up: a capture can then tell every record's age.
        bool clock_ids = false;
        // The socket's mode: the service's own user only, unless a bridge to
        // a recorder of another user asks for group access (0660).
        unsigned socket_mode = 0600;
    };

    explicit tracking_service(settings s);
    ~tracking_service();  // stop
    tracking_service(const tracking_service&) = delete;
    tracking_service& operator=(const tracking_service&) = delete;

    // Binds the socket (refusing a path where a service already answers,
    // replacing a stale socket file), gives it socket_mode before it accepts
    // a connection, and starts serving. In the default private folder
    // (private_tracking_folder) it first creates that folder with mode 0700,
    // refusing one that is not the user's own and private. False with the
    // reason in error.
    bool start(std::string& error);
    // Stops serving, closes every connection and removes the socket file.
    void stop();

    // Thread rules: the calls below may come from any thread.
    // The hands to report from now on, in the tracker's frame, as a record's
    // slots; a frame with them goes out at once.
    void set_hands(const leap_frame_data_t& hands);
    // While paused no frames are sent (a tracker that stalls); connections stay.
    void set_paused(bool paused);
    // Sends bytes as they are to every client, for tests of bad services.
    void send_raw(const std::vector<uint8_t>& bytes);

    uint64_t frames_sent() const { return frames_sent_.load(); }
    int clients() const { return clients_count_.load(); }

private:
    void run();
    void accept_clients();
    void broadcast(const std::vector<uint8_t>& bytes);
    void wake();

    settings settings_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<uint64_t> frames_sent_{0};
    std::atomic<int> clients_count_{0};

    std::vector<int> clients_;  // service thread only

    std::mutex mutex_;  // guards the fields below; set by any thread, read by the service thread
    leap_frame_data_t hands_{};
    bool hands_changed_ = false;
    std::vector<std::vector<uint8_t>> raw_;
};
