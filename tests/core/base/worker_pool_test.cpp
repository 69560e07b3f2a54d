/*
 * Checks how a worker pool grows, queues, reuses and ends threads, and how it drains. Signals and
 * latches hold tasks at a known point, so thread counts are compared while the state is settled;
 * where a change comes later, the tests poll for it with a time limit.
 */
#include "core/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "core/base/signal.h"
#include "tests/support/eventually.h"

namespace keln {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(WorkerPool, StartsAThreadWhenNoneIsFreeAndReusesIdleOnes) {
  WorkerPool pool;
  Signal release;
  // Each task counts down and then blocks, so the latch opens only once three threads are held at
  // the same time. A pool that queued one of the tasks would hang here.
  std::latch running(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      running.count_down();
      release.wait();
    }));
  }
  running.wait();  // three tasks at once: none waited for another
  EXPECT_EQ(pool.threadCount(), 3u);
  release.raise();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    // Waiting for each task before submitting the next keeps the loop from building a backlog,
    // which would be a reason to start more threads.
    ASSERT_TRUE(eventually([&] { return ran == i + 1; }));
  }
  // One task after another: idle threads take them (the first may still find all three busy).
  EXPECT_LE(pool.threadCount(), 4u);
}

TEST(WorkerPool, PastItsLimitTasksWaitTheirTurnInOrder) {
  WorkerPool pool({.maxThreads = 1});
  Signal release;
  std::vector<int> order;  // one thread runs them all
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      // The first task holds the single thread until the rest are submitted, so tasks 1 to 4
      // really queue.
      if (i == 0) release.wait();
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.threadCount(), 1u);
  release.raise();
  // The vector has no lock, so it is read only after the drain has seen the tasks end.
  ASSERT_TRUE(pool.drain(keln::testing::patience));
  EXPECT_EQ(order, (std::vector{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, IdleThreadsEndDownToTheKeptNumber) {
  WorkerPool pool({.keptIdle = 1, .idleTimeout = 20ms});
  Signal release;
  std::latch running(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      running.count_down();
      release.wait();
    }));
  }
  running.wait();
  release.raise();
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 1; }));
  std::atomic<bool> ran = false;
  // The one kept thread, or a new one, must still take work after the others have ended.
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(WorkerPool, DrainWaitsForTasksAndThenRefusesNewOnes) {
  WorkerPool pool;
  std::atomic<bool> finished = false;
  Signal started;
  ASSERT_TRUE(pool.submit([&] {
    started.raise();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  // Makes sure the drain meets a task that is already running, not one still queued.
  started.wait();
  EXPECT_TRUE(pool.drain(keln::testing::patience));
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkerPool, DrainGivesUpOnATaskThatDoesNotEnd) {
  WorkerPool pool;
  Signal release;
  ASSERT_TRUE(pool.submit([&] { release.wait(); }));
  EXPECT_FALSE(pool.drain(30ms));
  release.raise();  // the destructor waits for it
}

TEST(WorkerPool, ATaskMayDrainItsOwnPool) {
  WorkerPool pool;
  std::atomic<bool> otherEnded = false;
  Signal otherStarted;
  ASSERT_TRUE(pool.submit([&] {
    otherStarted.raise();
    std::this_thread::sleep_for(30ms);
    otherEnded = true;
  }));
  otherStarted.wait();
  std::atomic<bool> drained = false;
  Signal done;
  ASSERT_TRUE(pool.submit([&] {
    // This runs on one of the pool's own threads. Waiting for the calling task as well would never
    // end, so a successful drain here means that the other task has ended, not this one.
    drained = pool.drain(keln::testing::patience);
    done.raise();
  }));
  // The bounded wait turns a deadlock in the drain into a failed assertion.
  ASSERT_TRUE(done.waitFor(keln::testing::patience));
  EXPECT_TRUE(drained);
  EXPECT_TRUE(otherEnded);
}

}  // namespace
}  // namespace keln
