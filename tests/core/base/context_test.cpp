/*
 * Checks how a scope ends, by cancel, by its own deadline or along with its parent, and how
 * waiters and callbacks learn of it. Most deadlines here run on real time, with short timeouts and
 * a generous wait; one test drives a ManualClock and can therefore check the exact moment. The
 * last test covers Signal, whose wait can be bounded by a Context.
 */
#include "core/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/signal.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace keln {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheScopeAndItsChildrenButNotItsParent) {
  const auto root = Context::background();
  const auto middle = root.withCancel();
  const auto leaf = middle.withTimeout(1h);
  // Cancelling the middle of the chain reaches down only. The leaf still has an hour left, so its
  // reason must be Canceled and not its deadline.
  middle.cancel();
  EXPECT_EQ(middle.err(), ErrorKind::Canceled);
  EXPECT_EQ(leaf.err(), ErrorKind::Canceled);
  EXPECT_FALSE(root.done());
  EXPECT_EQ(leaf.error().text, "context canceled");
}

TEST(Context, DeadlineEndsTheScopeOnItsOwn) {
  const auto context = Context::background().withTimeout(20ms);
  // Atomic because the callback may run on another thread. It must have run by the time waitFor
  // returns, as the flag is read right after.
  std::atomic<bool> called = false;
  auto registration = context.onDone([&] { called = true; });
  EXPECT_TRUE(context.waitFor(keln::testing::patience));
  EXPECT_EQ(context.err(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(context.error().kind, ErrorKind::DeadlineExceeded);
  EXPECT_TRUE(called);
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  const auto parent = Context::background().withTimeout(10ms);
  const auto child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  // The child asked for an hour but is cut to the parent's 10 ms.
  EXPECT_EQ(child.deadline(), parent.deadline());
  child.wait();
  EXPECT_EQ(child.err(), ErrorKind::DeadlineExceeded);
}

TEST(Context, AShortDeadlineFiresWhileALongOneIsPending) {
  const auto longOne = Context::background().withTimeout(1h);
  std::this_thread::sleep_for(5ms);  // the timer now waits for the long one
  // If adding this deadline did not wake the timer, it would sleep on towards the hour and the
  // wait below would run out.
  const auto shortOne = Context::background().withTimeout(20ms);
  EXPECT_TRUE(shortOne.waitFor(keln::testing::patience));
  EXPECT_FALSE(longOne.done());
}

TEST(Context, ExpiredDeadlineEndsAtOnce) {
  const auto context = Context::background().withDeadline(std::chrono::steady_clock::now() - 1s);
  // Nothing waits before this check, so a deadline in the past must end the scope during its
  // creation.
  EXPECT_EQ(context.err(), ErrorKind::DeadlineExceeded);
}

TEST(Context, ADeadlineOnADrivenClockEndsTheScopeWhenThatClockPassesIt) {
  keln::testing::ManualClock clock;
  const auto scope = Context::background().withTimeout(10s, clock);
  const auto inner = scope.withTimeout(3s, clock);
  const auto later = scope.withTimeout(1h, clock);
  {
    const auto dropped = scope.withTimeout(5s, clock);  // its alarm goes with it
  }
  // One millisecond short of inner's 3 s nothing ends; the next step lands exactly on it, and
  // reaching the deadline is enough. The later 7 s bring the total to scope's 10 s.
  clock.advance(2999ms);
  EXPECT_FALSE(inner.done());
  clock.advance(1ms);
  EXPECT_EQ(inner.err(), ErrorKind::DeadlineExceeded);
  EXPECT_FALSE(scope.done());
  clock.advance(7s);
  EXPECT_EQ(scope.err(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(later.err(), ErrorKind::DeadlineExceeded);  // with its parent, not its own hour
  EXPECT_EQ(later.deadline(), scope.deadline());
}

TEST(Context, CallbacksRunOnceAndNotAfterUnregistering) {
  const auto context = Context::background().withCancel();
  int kept = 0;
  int dropped = 0;
  auto keep = context.onDone([&] { ++kept; });
  {
    // The registration lives only as long as this object, so leaving the block removes the
    // callback before the cancel.
    auto drop = context.onDone([&] { ++dropped; });
  }
  context.cancel();
  context.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto afterEnd = context.onDone([&] { ++late; });
  // Registering on a scope that has already ended runs the callback at once, before onDone
  // returns.
  EXPECT_EQ(late, 1);
}

TEST(Context, ManyThreadsWaitAndOneCancels) {
  const auto context = Context::background().withCancel();
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      // A thread may get here before or after the cancel, and the wait must return either way.
      context.wait();
      ++woken;
    });
  }
  context.cancel();
  // Destroying the jthreads joins them, so all eight increments are done before the count is read.
  waiters.clear();
  EXPECT_EQ(woken, 8);
}

TEST(Signal, WaitsUntilRaisedOrTheContextEnds) {
  Signal signal;
  EXPECT_FALSE(signal.waitFor(1ms));
  const auto context = Context::background().withTimeout(10ms);
  // The result tells what ended the wait: false for the context, true for the signal.
  EXPECT_FALSE(signal.wait(context));

  // The raise may come before the wait starts. The signal stays raised, so it is not missed, and
  // the last wait returns true as well.
  std::jthread raiser([&] { signal.raise(); });
  signal.wait();
  EXPECT_TRUE(signal.raised());
  EXPECT_TRUE(signal.wait(Context::background()));
}

}  // namespace
}  // namespace keln
