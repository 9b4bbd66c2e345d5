// The run's workers: threads that live as long as the run, one per
// conditioning object and grid. The main thread gives worker i a job, the
// worker runs it and reports it done, and the main thread collects it,
// waiting (a recording's batch) or polling (the live view). Worker i only
// ever runs its own jobs, so that its conditioning object and grid stay its
// own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class worker_pool {
public:
    explicit worker_pool(int workers);
    ~worker_pool();  // stop()
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    int size() const { return int(slots_.size()); }

    // Main thread. Worker i must be idle: it runs `job` on its thread.
    void start(int i, std::function<void()> job);
    // Main thread. Worker i holds no job and no finished one.
    bool idle(int i);
    // Main thread. Worker i's job has finished; it stays so until collect.
    bool done(int i);
    // Main thread. Waits for worker i's job (if it has one) and makes it idle.
    void collect(int i);
    // Main thread. Jobs running finish, then the threads end; finished jobs
    // stay done for collect. No job starts afterwards.
    void stop();

private:
    enum class state { idle, busy, done };
    struct slot {
        state now = state::idle;
        std::function<void()> job;
        std::thread thread;
    };
    std::mutex lock_;
    std::condition_variable given_;     // a job was given, or stop
    std::condition_variable finished_;  // a job finished
    bool quit_ = false;
    std::vector<slot> slots_;
    void work(int i);
};
