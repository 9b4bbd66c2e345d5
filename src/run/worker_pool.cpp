/*
 * Runs one thread per slot, each slot stepping from idle to busy in start, to done in work and
 * back to idle in collect. One mutex guards the states and quit_; given_ wakes workers and
 * finished_ wakes the main thread. The slots are never resized after construction, since the
 * threads hold references into them.
 */
#include "run/worker_pool.h"

worker_pool::worker_pool(int workers) : slots_(std::size_t(workers > 0 ? workers : 0))
{
    for (int i = 0; i < size(); ++i) slots_[std::size_t(i)].thread = std::thread(&worker_pool::work, this, i);
}

worker_pool::~worker_pool() { stop(); }

void worker_pool::work(int i)
{
    slot& me = slots_[std::size_t(i)];
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock hold(lock_);
            given_.wait(hold, [&] { return quit_ || me.now == state::busy; });
            // A job given before stop is still run, because busy is checked ahead of quitting.
            if (me.now != state::busy) return;  // quit with nothing to do
            job = std::move(me.job);
        }
        // Runs without the lock, so other workers and the main thread's polling are not held up.
        job();
        {
            std::lock_guard hold(lock_);
            me.now = state::done;
            if (quit_) {
                finished_.notify_all();
                return;
            }
        }
        finished_.notify_all();
    }
}

void worker_pool::start(int i, std::function<void()> job)
{
    {
        std::lock_guard hold(lock_);
        slot& s = slots_[std::size_t(i)];
        // The job is dropped without notice after stop or when the worker is not idle, so a done
        // worker must be collected first.
        if (quit_ || s.now != state::idle) return;
        s.job = std::move(job);
        s.now = state::busy;
    }
    given_.notify_all();
}

bool worker_pool::idle(int i)
{
    std::lock_guard hold(lock_);
    return slots_[std::size_t(i)].now == state::idle;
}

bool worker_pool::done(int i)
{
    std::lock_guard hold(lock_);
    return slots_[std::size_t(i)].now == state::done;
}

void worker_pool::collect(int i)
{
    std::unique_lock hold(lock_);
    slot& s = slots_[std::size_t(i)];
    finished_.wait(hold, [&] { return s.now != state::busy; });
    s.now = state::idle;
}

void worker_pool::stop()
{
    {
        std::lock_guard hold(lock_);
        // Lets the destructor follow an explicit stop.
        if (quit_) return;
        quit_ = true;
    }
    given_.notify_all();
    for (slot& s : slots_)
        if (s.thread.joinable()) s.thread.join();
}
