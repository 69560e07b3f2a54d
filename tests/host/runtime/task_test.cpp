/*
 * Runs coroutine tasks on the main queue under a virtual clock. spawn queues a task's start and
 * passes its result to a callback, and co_await chains one task into another or suspends it in a
 * sleep until the clock reaches its time. The tests follow values through these steps and count
 * destroyed frames, including those of tasks that never finish.
 */
#include "host/runtime/task.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/sleep.h"
#include "host/runtime/virtual_clock.h"

namespace keln::host {
namespace {

using std::chrono::milliseconds;

Task<int> immediate(int value) { co_return value; }

Task<std::unique_ptr<std::string>> owned(std::string text) { co_return std::make_unique<std::string>(std::move(text)); }

Task<long> sumOfImmediates(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await immediate(i);
  co_return sum;
}

Task<std::string> sleepThen(MainQueue& queue, milliseconds delay, std::string text) {
  co_await sleepFor(queue, delay);
  co_return text;
}

// The second sleep starts only when the first has ended, so the two add up to 150 ms.
Task<std::string> nested(MainQueue& queue) {
  auto first = co_await sleepThen(queue, milliseconds(100), "a");
  auto second = co_await sleepThen(queue, milliseconds(50), "b");
  co_return first + second;
}

// Counts its destruction, to see that a frame was ended.
struct Witness {
  // Points outside the coroutine, so the count can still be read once the frame is gone.
  int* destroyed;
  ~Witness() { ++*destroyed; }
};

Task<void> shortWait(MainQueue& queue, int* destroyed) {
  Witness witness{destroyed};
  co_await sleepFor(queue, milliseconds(1));
}

// Sleeps far longer than the test runs the clock, so its frame can be ended only from outside.
Task<void> waitsForever(MainQueue& queue, int* destroyed) {
  Witness witness{destroyed};
  co_await sleepFor(queue, std::chrono::hours(1000));
}

struct TaskRun : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
};

TEST_F(TaskRun, SpawnedTaskStartsAsAJobAndHandsItsValueToDone) {
  std::optional<int> result;
  spawn(queue, immediate(42), [&](int value) { result = value; });
  EXPECT_FALSE(result);  // nothing runs before the queue does
  runUntilIdle(queue);
  EXPECT_EQ(result, 42);
}

TEST_F(TaskRun, MoveOnlyValuesPassThrough) {
  std::unique_ptr<std::string> result;
  // A unique_ptr cannot be copied, so this compiles only if each step from co_return to the
  // callback moves the value.
  spawn(queue, owned("kept"), [&](std::unique_ptr<std::string> value) { result = std::move(value); });
  runUntilIdle(queue);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "kept");
}

// Tasks that finish without suspending must not stack their resumptions: a loop of many awaits
// runs in constant stack depth, also in unoptimised builds.
TEST_F(TaskRun, ManyAwaitsOfFinishedTasksRunInConstantStack) {
  std::optional<long> result;
  // Adds 0 to 199,999, which gives 19,999,900,000 and is more than 32 bits hold. If each await
  // left a stack frame behind, 200,000 of them could overflow the stack.
  spawn(queue, sumOfImmediates(200000), [&](long value) { result = value; });
  runUntilIdle(queue);
  EXPECT_EQ(result, 200000L * 199999 / 2);
}

TEST_F(TaskRun, SuspendedTasksContinueAfterTheirSleeps) {
  std::optional<std::string> result;
  spawn(queue, nested(queue), [&](std::string value) { result = std::move(value); });
  // One millisecond short of 100 + 50, so the second sleep is still pending.
  runFor(queue, clock, milliseconds(149));
  EXPECT_FALSE(result);
  runFor(queue, clock, milliseconds(1));
  EXPECT_EQ(result, "ab");
}

TEST_F(TaskRun, VoidTasksReportTheirEnd) {
  bool done = false;
  spawn(queue, sleepThen(queue, milliseconds(5), "x"), [&](std::string) { done = true; });
  int destroyed = 0;
  bool voidDone = false;
  spawn(queue, shortWait(queue, &destroyed), [&] { voidDone = true; });
  runFor(queue, clock, milliseconds(10));
  EXPECT_TRUE(done);
  EXPECT_TRUE(voidDone);
  EXPECT_EQ(destroyed, 1);
}

TEST(TaskLifetime, TheQueueEndsTasksThatStillWait) {
  VirtualClock clock;
  int destroyed = 0;
  bool done = false;
  bool neverStarted = false;
  {
    MainQueue queue(clock);
    spawn(queue, waitsForever(queue, &destroyed), [&] { done = true; });
    // Lets the first task start and reach its sleep. The one spawned next stays queued and never
    // runs, so the queue goes away with one task suspended and one not begun.
    runFor(queue, clock, milliseconds(10));
    spawn(queue, immediate(1), [&](int) { neverStarted = true; });
  }
  // Destroying the queue must destroy the suspended frame and its locals, exactly once and without
  // calling done.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(done);
  EXPECT_FALSE(neverStarted);
}

}  // namespace
}  // namespace keln::host
