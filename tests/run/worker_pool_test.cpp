// The run's persistent workers: each job runs on its own worker's thread,
// the same thread for every job of that worker; collect waits for the job;
// stop lets running jobs finish and keeps them done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "run/worker_pool.h"

TEST(WorkerPool, EachWorkerRunsItsJobsOnOneThreadOfItsOwn)
{
    worker_pool pool(3);
    std::vector<std::thread::id> first(3), later(3);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pool.idle(i));
            pool.start(i, [&, i, round] { (round == 0 ? first : later)[std::size_t(i)] = std::this_thread::get_id(); });
            EXPECT_FALSE(pool.idle(i));
        }
        for (int i = 0; i < 3; ++i) pool.collect(i);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first[std::size_t(i)], later[std::size_t(i)]) << "worker " << i;
        EXPECT_NE(first[std::size_t(i)], std::this_thread::get_id());
        for (int j = 0; j < i; ++j) EXPECT_NE(first[std::size_t(i)], first[std::size_t(j)]);
    }
}

TEST(WorkerPool, DoneStaysUntilCollectedAlsoAfterStop)
{
    worker_pool pool(2);
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    pool.start(0, [&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++finished;
    });
    pool.start(1, [&] { ++finished; });
    while (!pool.done(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(pool.done(0));
    EXPECT_FALSE(pool.idle(1));  // done, not yet collected
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.store(true);
    });
    pool.stop();  // waits for worker 0's job
    releaser.join();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_TRUE(pool.done(0));
    EXPECT_TRUE(pool.done(1));
    pool.collect(0);
    EXPECT_TRUE(pool.idle(0));
    pool.start(0, [&] { ++finished; });  // no job starts after stop
    EXPECT_TRUE(pool.idle(0));
    EXPECT_EQ(finished.load(), 2);
}
