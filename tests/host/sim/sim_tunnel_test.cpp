/*
 * Exercises the simulated tunnel session on a virtual clock, so that connecting, stopping and
 * traffic happen at exact, repeatable moments. The fixture activates the extension and saves one
 * configured manager, whose session the tests then start, stop, question or drop. Nothing waits
 * for real time: a change that takes time becomes visible after the queue has been run for long
 * enough. A start can be refused at once through its result, or accepted and given up later, which
 * shows only in the status.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/platform/sim/sim_platform.h"
#include "host/runtime/virtual_clock.h"
#include "host/vpn/tunnel_configuration.h"
#include "tests/host/support/session_start.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

struct SimTunnel : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  SimPlatform sim{queue};
  std::shared_ptr<SimTunnelSession> session;

  void SetUp() override {
    sim.extension.active = true;
    TunnelManager manager;
    configure(manager, extensionProtocol("de", true));
    // The session is looked up under the identifier of the manager that addSaved returns, not
    // through the local one filled in above.
    session = sim.managers.session(sim.managers.addSaved(manager).identifier);
  }

  void run(Clock::Duration span) { runFor(queue, clock, span); }

  // The two layers of the result tell apart no reply at all (outer empty) from a reply without
  // bytes (inner empty). The callback writes to a local variable, so the 100 ms are run here,
  // before the function returns.
  std::optional<std::optional<std::string>> ask(std::string message) {
    std::optional<std::optional<std::string>> reply;
    const auto sent = session->sendProviderMessage(std::move(message), [&](auto bytes) { reply = std::move(bytes); });
    EXPECT_TRUE(sent);
    run(100ms);
    return reply;
  }
};

TEST_F(SimTunnel, StartsThroughConnectingAndStopsThroughDisconnecting) {
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
  ASSERT_TRUE(testing::startSession(*session, {{"wgConfig", "c"}}));
  EXPECT_EQ(session->status(), ConnectionStatus::Connecting);
  EXPECT_FALSE(session->connectedDate());
  run(500ms);
  EXPECT_EQ(session->status(), ConnectionStatus::Connected);
  // The run stops at the very moment of connecting, so the date equals the clock's present time.
  EXPECT_EQ(session->connectedDate(), clock.wallNow());

  session->stop();
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnecting);
  run(200ms);
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
  EXPECT_FALSE(session->connectedDate());
}

TEST_F(SimTunnel, AStopWhileConnectingWinsOverTheLateConnect) {
  ASSERT_TRUE(testing::startSession(*session, {{"wgConfig", "c"}}));
  // At 100 ms the connect, due at 500 ms, is still outstanding. The further second passes that
  // moment too, so a late connect would show up as Connected.
  run(100ms);
  session->stop();
  run(1s);
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
}

TEST_F(SimTunnel, StartIsRefusedUnlessSavedEnabledAndActivated) {
  auto unsaved = sim.managers.connection(TunnelManager{});
  EXPECT_FALSE(testing::startSession(*unsaved->providerSession(), {{"wgConfig", "c"}}));
  EXPECT_EQ(unsaved->status(), ConnectionStatus::Disconnected);

  sim.extension.active = false;
  EXPECT_FALSE(testing::startSession(*session, {{"wgConfig", "c"}}));
  // The extension is made active again so that the disabled manager is the only reason left for
  // the next refusal.
  sim.extension.active = true;
  auto disabled = sim.managers.saved()[0];
  disabled.enabled = false;
  auto other = sim.managers.session(sim.managers.addSaved(disabled).identifier);
  EXPECT_FALSE(testing::startSession(*other, {{"wgConfig", "c"}}));
  // A refused start is not counted.
  EXPECT_EQ(session->startCount(), 0);
}

TEST_F(SimTunnel, WithoutItsConfigurationTheExtensionGivesUp) {
  // The start itself is accepted; the missing wgConfig shows only later, when the session falls
  // back to Disconnected.
  ASSERT_TRUE(testing::startSession(*session, {}));
  run(1s);
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
}

TEST_F(SimTunnel, StatsCountTrafficSinceTheTunnelCameUp) {
  ASSERT_TRUE(testing::startSession(*session, {{"wgConfig", "c"}}));
  // The first 500 ms bring the tunnel up and do not count as traffic time. The 130 s after them
  // give 125,000 × 130 = 16,250,000 bytes received and 25,000 × 130 = 3,250,000 sent.
  run(500ms);
  run(130s);
  const auto reply = ask("stats");
  ASSERT_TRUE(reply && *reply);
  const auto stats = nlohmann::json::parse(**reply);
  EXPECT_EQ(stats["rx"], 125'000ull * 130);
  EXPECT_EQ(stats["tx"], 25'000ull * 130);
  EXPECT_EQ(stats["handshake"], "2024-01-01T00:02:00.5Z");

  const auto other = ask("other");  // answered, with no reply bytes
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(SimTunnel, MessagesNeedARunningTunnel) {
  // The refusal comes through the return value, and the callback must not be called.
  EXPECT_FALSE(session->sendProviderMessage("stats", [](auto) { ADD_FAILURE() << "no reply expected"; }));
}

TEST_F(SimTunnel, DropTakesTheTunnelDownAtOnce) {
  ASSERT_TRUE(testing::startSession(*session, {{"wgConfig", "c"}}));
  run(1s);
  // No time is run after the drop, so the state has to change within the call, without a
  // Disconnecting phase.
  sim.dropTunnels();
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
  EXPECT_FALSE(session->connectedDate());
}

}  // namespace
}  // namespace keln::host
