/*
 * Drives the queue by hand on a clock that moves only when told to, which makes order and times
 * exact. runReady executes one round of waiting jobs, while runFor moves the clock forward and
 * runs the timers that fall due on the way. Sleeps and deadlines of other code on the same clock
 * move along with it. The last test keeps a poster beyond its queue to see that late jobs are
 * released.
 */
#include "host/runtime/main_queue.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/virtual_clock.h"

namespace keln::host {
namespace {

using std::chrono::milliseconds;

struct MainQueueJobs : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  std::vector<std::string> ran;

  Job record(std::string name) {
    return [this, name = std::move(name)] { ran.push_back(name); };
  }
};

TEST_F(MainQueueJobs, RunsPostedJobsInOrderAndWhatTheyPostInTheNextRound) {
  queue.post(record("a"));
  queue.post([this] {
    ran.push_back("b");
    queue.post(record("posted by b"));
  });
  queue.post(record("c"));

  queue.runReady();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // The job posted by b waits for the next round. If a round also took in new jobs, one that keeps
  // posting itself would never let it end.
  EXPECT_TRUE(queue.hasReady());

  queue.runReady();
  EXPECT_EQ(ran.back(), "posted by b");
  EXPECT_FALSE(queue.hasReady());
}

TEST_F(MainQueueJobs, TimersRunAtTheirDeadlineInDeadlineThenPostingOrder) {
  std::vector<std::pair<std::string, Clock::Instant>> seen;
  const auto start = clock.now();
  // Notes the clock's time at the moment the job runs, not when it was posted.
  auto note = [&](std::string name) { return [&, name] { seen.emplace_back(name, clock.now()); }; };
  queue.postAfter(milliseconds(300), note("300 first"));
  queue.postAfter(milliseconds(100), note("100"));
  queue.postAfter(milliseconds(300), note("300 second"));

  runFor(queue, clock, milliseconds(99));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(queue.nextDeadline(), start + milliseconds(100));

  // Ends at 99 + 500 = 599 ms. The clock has to stop at each deadline on the way, or the jobs
  // would note 599 instead of 100 and 300.
  runFor(queue, clock, milliseconds(500));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(std::string("100"), start + milliseconds(100)));
  EXPECT_EQ(seen[1], std::pair(std::string("300 first"), start + milliseconds(300)));
  EXPECT_EQ(seen[2], std::pair(std::string("300 second"), start + milliseconds(300)));
  EXPECT_EQ(clock.now(), start + milliseconds(599));
  EXPECT_FALSE(queue.nextDeadline());
}

TEST_F(MainQueueJobs, WallTimeMovesWithTheMonotonicTime) {
  const auto wallStart = clock.wallNow();
  EXPECT_EQ(wallStart, Clock::WallTime(VirtualClock::defaultWallStart));
  runFor(queue, clock, std::chrono::seconds(90));
  EXPECT_EQ(clock.wallNow() - wallStart, std::chrono::seconds(90));
}

TEST_F(MainQueueJobs, DeadlinesAndSleepsOnTheVirtualClockFollowItsTime) {
  const auto scope = Context::background().withTimeout(std::chrono::seconds(30), clock);
  const auto wakeAt = clock.now() + std::chrono::seconds(20);
  std::atomic<bool> slept = false;
  // Sleeps on a real thread, but towards a time on the virtual clock, 20 seconds ahead.
  std::thread sleeper([&] { slept = clock.sleepUntil(Context::background(), wakeAt); });
  runFor(queue, clock, std::chrono::seconds(19));
  EXPECT_FALSE(scope.done());
  runFor(queue, clock, std::chrono::seconds(1));
  sleeper.join();  // woken by the clock's move alone
  EXPECT_TRUE(slept);
  EXPECT_FALSE(scope.done());
  // 19 + 1 + 10 seconds reach the 30-second limit exactly, and reaching it already counts as
  // exceeded.
  runFor(queue, clock, std::chrono::seconds(10));
  EXPECT_EQ(scope.err(), ErrorKind::DeadlineExceeded);
}

TEST_F(MainQueueJobs, WakeupHookFiresOnEveryPost) {
  int wakeups = 0;
  // A timer calls the hook too: a sleeping loop has to learn of a deadline that may be earlier
  // than the one it waits for.
  queue.setWakeup([&] { ++wakeups; });
  queue.post([] {});
  queue.postAfter(milliseconds(5), [] {});
  EXPECT_EQ(wakeups, 2);
}

TEST(MainQueueLifetime, JobsPostedAfterTheQueueWentAreDroppedAndReleased) {
  VirtualClock clock;
  auto captured = std::make_shared<int>(7);
  std::optional<Poster> poster;
  bool ran = false;
  {
    MainQueue queue(clock);
    poster = queue.poster();
    queue.post([&ran, captured] { ran = true; });  // dropped unrun with the queue
  }
  poster->post([&ran, captured] { ran = true; });
  poster->postAfter(milliseconds(1), [&ran, captured] { ran = true; });
  EXPECT_FALSE(ran);
  // Only the local pointer is left, so the three closures were destroyed, both the one queued and
  // the two posted too late.
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace keln::host
