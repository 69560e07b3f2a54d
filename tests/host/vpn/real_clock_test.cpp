#include <gtest/gtest.h>

#include "host/platform/sim/sim_platform.h"
#include "host/runtime/plain_loop.h"
#include "host/runtime/sleep.h"
#include "host/runtime/task.h"
#include "host/vpn/vpn.h"
#include "tests/support/eventually.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

struct Journey {
  HostStatus connected;
  HostResult<bridge::StatusResult> status;
  HostStatus disconnected;
};

Task<Journey> connectLookAndDisconnect(MainQueue& queue, VPN& vpn) {
  Journey journey;
  // Built apart: g++ 12 miscompiles braced lists inside an await expression.
  bridge::ConnectParams params;
  params.config = "[Interface]";
  params.location = "de-fra";
  journey.connected = co_await vpn.connect(std::move(params));
  // Until the tunnel reports traffic, however long the extension takes on a busy machine; the
  // run's own time limit ends a wait that never succeeds.
  for (;;) {
    journey.status = co_await vpn.status();
    if (!journey.status || journey.status->rx.get<std::uint64_t>() > 0) break;
    co_await sleepFor(queue, 10ms);
  }
  journey.disconnected = co_await vpn.disconnect();
  co_return journey;
}

// A headless run: the simulation answers by itself, the plain loop drives the queue on the real
// clock and the extension replies from threads of its own.
TEST(VpnOnTheRealClock, ConnectsReportsAndDisconnects) {
  RealClock clock;
  MainQueue queue(clock);
  PlainLoop loop(queue);
  SimOptions options;
  options.automatic = true;
  SimPlatform sim(queue, options);
  sim.activator.answerDelay = 5ms;
  sim.extension.behaviour.connectDelay = 20ms;
  sim.extension.behaviour.stopDelay = 20ms;
  sim.extension.behaviour.replyFromOtherThread = true;
  VPN vpn(queue, {sim.activator, sim.managers, sim.bundle, sim.log});

  std::optional<Journey> journey;
  bool timedOut = false;
  spawn(queue, connectLookAndDisconnect(queue, vpn), [&](Journey value) {
    journey = std::move(value);
    loop.quit();
  });
  queue.postAfter(keln::testing::patience, [&] {
    timedOut = true;
    loop.quit();
  });
  loop.run();

  ASSERT_FALSE(timedOut);
  ASSERT_TRUE(journey);
  EXPECT_TRUE(journey->connected);
  ASSERT_TRUE(journey->status);
  EXPECT_EQ(journey->status->running, true);
  EXPECT_EQ(journey->status->installed, true);
  EXPECT_GT(journey->status->rx.get<std::uint64_t>(), 0u);
  EXPECT_TRUE(journey->disconnected);
  sim.extension.joinReplyThreads();
}

}  // namespace
}  // namespace keln::host
