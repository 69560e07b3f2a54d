/*
 * Checks that a wait which another thread ends delivers exactly one value, on the queue's side.
 * The race test works on a bare Waiter and Completion and repeats its round, since a single one
 * may not make the two calls overlap. The statistics test sends a reply from another thread
 * through the whole VPN fixture. In both, the other thread is joined first and the queue is then
 * run until idle, and only after that is the result read.
 */
#include "host/vpn/completion.h"

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "host/runtime/task.h"
#include "host/runtime/virtual_clock.h"
#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

// Wraps the wait in a coroutine that spawn() can run and whose result it can hand to a callback.
Task<Completion::Reply> awaitReply(Waiter<Completion::Reply> waiter) { co_return co_await waiter; }

// The extension's reply thread and the main queue's timer race to end one wait: exactly one of
// them hands over its value, every time.
TEST(CompletionRace, ExactlyOneOfTwoRacingResumesIsDelivered) {
  VirtualClock clock;
  MainQueue queue(clock);
  for (int round = 0; round < 200; ++round) {
    Waiter<Completion::Reply> waiter(queue);
    auto completion = std::make_shared<Completion>(waiter);
    std::optional<Completion::Reply> delivered;
    spawn(queue, awaitReply(waiter), [&](Completion::Reply reply) { delivered = std::move(reply); });
    // Brings the coroutine to its co_await, so that both resumes meet a wait already under way.
    runUntilIdle(queue);

    // Neither thread passes the barrier before the other arrives, which puts the two resumes as
    // close together as possible.
    std::barrier together(2);
    std::jthread replier([&] {
      together.arrive_and_wait();
      completion->resume(std::string("reply"));
    });
    together.arrive_and_wait();
    completion->resume(std::nullopt);  // the timer, on the main thread
    // Both calls are over before the queue runs, so it sees whatever the loser may have left too.
    replier.join();
    runUntilIdle(queue);

    ASSERT_TRUE(delivered) << round;
    // Either side may win: no value means the timer did, and otherwise the text must be whole.
    EXPECT_TRUE(!*delivered || **delivered == "reply");
    // A resume after delivery must have no effect; "late" would fail the check below.
    completion->resume(std::string("late"));
    runUntilIdle(queue);
    EXPECT_TRUE(!*delivered || **delivered == "reply");
  }
}

using VpnThreadedStatistics = VpnFixture;

TEST_F(VpnThreadedStatistics, AReplyFromAnotherThreadReachesTheStatus) {
  connectAndWait();
  sim.extension.behaviour.replyFromOtherThread = true;
  auto asking = start(vpn.status());
  sim.extension.joinReplyThreads();
  runUntilIdle(queue);
  ASSERT_TRUE(*asking);
  ASSERT_TRUE(**asking);
  EXPECT_NE((**asking).value().rx, 0);
}

}  // namespace
}  // namespace keln::host
