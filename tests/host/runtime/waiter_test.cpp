/*
 * Tests how a coroutine waits for a value that a plain callback delivers. Small coroutines wrap
 * either a Waiter or completionOf, and the fixture spawns them on a queue with a virtual clock and
 * stores what they return. Nothing moves until runUntilIdle drains that queue, so each test
 * decides whether the value comes before the task waits, after it, or twice.
 */
#include "host/runtime/waiter.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/task.h"
#include "host/runtime/virtual_clock.h"

namespace keln::host {
namespace {

using Handler = std::move_only_function<void(std::string)>;

// The task gets its own copy while the test resumes through the original, so the tests rely on
// both sharing one state.
Task<std::string> awaitWaiter(Waiter<std::string> waiter) { co_return co_await waiter; }

// A platform call whose handler the test keeps and calls when it likes.
struct HeldCall {
  std::vector<Handler> handlers;
  void start(Handler handler) { handlers.push_back(std::move(handler)); }
};

// Both the queue and the held call must outlive the task, which keeps only a reference and a
// pointer.
Task<std::string> callThrough(MainQueue& queue, HeldCall* call) {
  co_return co_await completionOf<std::string>(queue, [&](Handler handler) { call->start(std::move(handler)); });
}

Task<std::string> callAnsweredAtOnce(MainQueue& queue) {
  // Answers inside the starting function, before that function has returned.
  co_return co_await completionOf<std::string>(queue, [](Handler handler) { handler("at once"); });
}

struct WaiterWait : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  std::optional<std::string> result;

  void start(Task<std::string> task) {
    spawn(queue, std::move(task), [this](std::string value) { result = std::move(value); });
  }
};

TEST_F(WaiterWait, ResumeAfterSuspensionContinuesTheTaskAsALaterJob) {
  Waiter<std::string> waiter(queue);
  start(awaitWaiter(waiter));
  runUntilIdle(queue);
  EXPECT_FALSE(result);

  waiter.resume("first");
  EXPECT_FALSE(result);  // not inside resume(): on the queue
  runUntilIdle(queue);
  EXPECT_EQ(result, "first");
}

TEST_F(WaiterWait, ResumeBeforeTheTaskWaitsIsKept) {
  Waiter<std::string> waiter(queue);
  waiter.resume("early");
  start(awaitWaiter(waiter));
  runUntilIdle(queue);
  EXPECT_EQ(result, "early");
}

TEST_F(WaiterWait, OnlyTheFirstResumeCounts) {
  Waiter<std::string> waiter(queue);
  start(awaitWaiter(waiter));
  runUntilIdle(queue);
  waiter.resume("first");
  waiter.resume("second");
  runUntilIdle(queue);
  EXPECT_EQ(result, "first");
}

TEST_F(WaiterWait, CompletionHandlerCalledLaterOrTwice) {
  HeldCall call;
  start(callThrough(queue, &call));
  runUntilIdle(queue);
  ASSERT_EQ(call.handlers.size(), 1u);
  call.handlers[0]("done");
  // A second call of the same handler must be harmless and leave "done" in place.
  call.handlers[0]("again");
  runUntilIdle(queue);
  EXPECT_EQ(result, "done");
}

TEST_F(WaiterWait, CompletionHandlerCalledBeforeTheCallReturns) {
  start(callAnsweredAtOnce(queue));
  runUntilIdle(queue);
  EXPECT_EQ(result, "at once");
}

}  // namespace
}  // namespace keln::host
