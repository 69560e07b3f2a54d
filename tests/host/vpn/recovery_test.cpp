/*
 * Checks when a status poll restarts a tunnel that has dropped. Nothing restarts by itself: each
 * test drops the session, moves the clock and polls, then reads how often the session was started.
 * The fixture's own connect is the first start, so a count of one means no restart.
 */
#include <gtest/gtest.h>

#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

struct VpnRecovery : VpnFixture {
  void SetUp() override {
    connectAndWait();
    session = savedSession();
    ASSERT_EQ(session->startCount(), 1);
  }
  std::shared_ptr<SimTunnelSession> session;
};

TEST_F(VpnRecovery, ADroppedTunnelIsRestartedAtMostEveryTenSeconds) {
  session->drop();
  status();
  EXPECT_EQ(session->startCount(), 2);
  EXPECT_EQ(session->lastStartOptions(), (StartOptions{{"wgConfig", "[Interface]\nPrivateKey = k\n"}}));

  // Polls three seconds apart while the tunnel keeps dropping.
  for (int poll = 0; poll < 3; ++poll) {
    session->drop();
    // These polls come 3, 6 and 9 s after the restart, all too early for another.
    run(3s);
    status();
  }
  EXPECT_EQ(session->startCount(), 2);

  // Strictly later than ten seconds after the restart.
  session->drop();
  // This makes exactly 10 s, which is still refused; one millisecond more is enough.
  run(1s);
  status();
  EXPECT_EQ(session->startCount(), 2);
  run(1ms);
  status();
  EXPECT_EQ(session->startCount(), 3);
}

TEST_F(VpnRecovery, ARefusedRestartIsSilentAndTriedAgainLater) {
  session->drop();
  sim.extension.behaviour.startFailure = SystemError{"NEVPNErrorDomain", 1, "refused"};
  const auto result = status();
  EXPECT_EQ(result["running"], false);
  EXPECT_TRUE(state.requested());

  sim.extension.behaviour.startFailure.reset();
  // The refused attempt opens the waiting time as well: nothing is tried at 5 s although a start
  // would now succeed, and the poll at 11 s restarts.
  run(5s);
  status();
  EXPECT_EQ(session->startCount(), 1);
  run(6s);
  status();
  EXPECT_EQ(session->startCount(), 2);
}

TEST_F(VpnRecovery, NoRestartWhenTheUserSwitchedRecoveryOff) {
  vpn.setRecovery({.enabled = false});
  session->drop();
  status();
  EXPECT_EQ(session->startCount(), 1);

  vpn.setRecovery(bridge::decodeRecoveryParams(nlohmann::json::object()));  // "enabled" missing: on again
  status();
  EXPECT_EQ(session->startCount(), 2);
}

// Only the boolean false switches recovery off. A missing value, null parameters or the string
// "no" leave it on.
TEST(RecoverySwitch, EnabledDefaultsToTrue) {
  EXPECT_TRUE(bridge::decodeRecoveryParams(nlohmann::json::object()).enabled);
  EXPECT_TRUE(bridge::decodeRecoveryParams(nullptr).enabled);
  EXPECT_TRUE(bridge::decodeRecoveryParams({{"enabled", "no"}}).enabled);
  EXPECT_TRUE(bridge::decodeRecoveryParams({{"enabled", true}}).enabled);
  EXPECT_FALSE(bridge::decodeRecoveryParams({{"enabled", false}}).enabled);
}

TEST_F(VpnRecovery, NoRestartAfterADisconnect) {
  ASSERT_TRUE(finish(vpn.disconnect()));
  // Eleven seconds rule out the ten-second limit as the reason why nothing restarts.
  run(11s);
  status();
  EXPECT_EQ(session->startCount(), 1);
}

TEST_F(VpnRecovery, PollsDuringAConnectNeverRestart) {
  session->drop();
  // Slow preference calls hold the connect open, so the poll at 100 ms meets a dropped tunnel
  // while connecting. A restart there would use the old configuration; the later check for
  // "second" shows that the connect made the start.
  sim.managers.script.completionDelay = 500ms;
  auto connecting = start(vpn.connect(connectParams("second")));
  run(100ms);
  ASSERT_TRUE(state.connecting());
  auto polling = start(vpn.status());  // finds the cached configuration: no wait
  ASSERT_TRUE(*polling);
  EXPECT_EQ(session->startCount(), 1);

  run(2s);
  ASSERT_TRUE(*connecting);
  EXPECT_TRUE(**connecting);
  EXPECT_EQ(session->lastStartOptions(), (StartOptions{{"wgConfig", "second"}}));
}

TEST_F(VpnRecovery, NoRestartWithoutAnExtensionSession) {
  session->drop();
  sim.managers.script.providerSessions = false;
  status();
  EXPECT_EQ(session->startCount(), 1);
}

}  // namespace
}  // namespace keln::host
