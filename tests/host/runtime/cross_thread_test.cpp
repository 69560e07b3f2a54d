/*
 * Runs the main queue on the real clock and pushes work at it from other threads. Jobs, a resumed
 * waiter and a timer all have to wake the loop and continue on the thread that called run. Each
 * test ends when something calls quit, since run does not return before that; a lost wakeup would
 * hang the test.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/plain_loop.h"
#include "host/runtime/sleep.h"
#include "host/runtime/task.h"
#include "host/runtime/waiter.h"

namespace keln::host {
namespace {

using std::chrono::milliseconds;

// Takes the waiter by value, so the coroutine's frame keeps its own copy while another copy is
// resumed elsewhere.
Task<std::string> awaitWaiter(Waiter<std::string> waiter) { co_return co_await waiter; }

Task<Clock::Duration> timedSleep(MainQueue& queue, milliseconds duration) {
  const auto start = queue.clock().now();
  co_await sleepFor(queue, duration);
  co_return queue.clock().now() - start;
}

struct PlainLoopRun : ::testing::Test {
  RealClock clock;
  MainQueue queue{clock};
  PlainLoop loop{queue};
};

TEST_F(PlainLoopRun, JobsPostedFromManyThreadsAllRunOnTheMainThread) {
  constexpr int threads = 4;
  constexpr int jobsEach = 500;
  const auto mainThread = std::this_thread::get_id();
  int ran = 0;  // main thread only
  std::atomic<int> offThread{0};
  std::vector<std::jthread> posters;
  for (int t = 0; t < threads; ++t) {
    // Each thread carries its own poster and never touches the queue object directly.
    posters.emplace_back([&, poster = queue.poster()] {
      for (int i = 0; i < jobsEach; ++i) {
        poster.post([&] {
          if (std::this_thread::get_id() != mainThread) ++offThread;
          // The last of the 4 × 500 jobs quits, so run returns only if none was lost.
          if (++ran == threads * jobsEach) loop.quit();
        });
      }
    });
  }
  loop.run();
  EXPECT_EQ(ran, threads * jobsEach);
  EXPECT_EQ(offThread, 0);
}

TEST_F(PlainLoopRun, WaiterResumedOnAnotherThreadContinuesOnTheMainThread) {
  const auto mainThread = std::this_thread::get_id();
  Waiter<std::string> waiter(queue);
  std::optional<std::string> result;
  std::thread::id continuedOn;
  spawn(queue, awaitWaiter(waiter), [&](std::string value) {
    result = std::move(value);
    continuedOn = std::this_thread::get_id();
    loop.quit();
  });
  // The task has not begun yet, so the resumption may come before or after it starts to wait; the
  // value must arrive either way.
  std::jthread other([waiter] { waiter.resume("from elsewhere"); });
  loop.run();
  EXPECT_EQ(result, "from elsewhere");
  EXPECT_EQ(continuedOn, mainThread);
}

TEST_F(PlainLoopRun, SleepsOnTheRealClockWakeTheLoopAtTheirDeadline) {
  std::optional<Clock::Duration> slept;
  spawn(queue, timedSleep(queue, milliseconds(20)), [&](Clock::Duration value) {
    slept = value;
    loop.quit();
  });
  loop.run();
  ASSERT_TRUE(slept);
  // Only the lower bound is checked, as a busy machine may wake the loop late.
  EXPECT_GE(*slept, milliseconds(20));
}

TEST_F(PlainLoopRun, AnIdleLoopWaitsUntilQuitFromAnotherThread) {
  std::atomic<bool> quitCalled{false};
  std::jthread other([&] {
    std::this_thread::sleep_for(milliseconds(5));
    // Set before quit, so finding it true shows that run did not return early on an empty queue.
    quitCalled = true;
    loop.quit();
  });
  loop.run();
  EXPECT_TRUE(quitCalled);
}

}  // namespace
}  // namespace keln::host
