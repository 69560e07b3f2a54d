/*
 * Drives disconnect on simulated time and checks two things: the result its caller gets and the
 * state it leaves for recovery. The request is withdrawn as soon as the call starts, before
 * preferences are saved or the tunnel is down, so a failure further on cannot leave recovery
 * wanting the tunnel back. The tests then move the clock to see when the call ends.
 */
#include <gtest/gtest.h>

#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

using VpnDisconnect = VpnFixture;

TEST_F(VpnDisconnect, WithoutASavedConfigurationSucceedsAtOnceAndStopsRecovery) {
  const auto before = state.generation();
  EXPECT_TRUE(finish(vpn.disconnect(), 0s));
  EXPECT_EQ(state.generation(), before + 1);
  EXPECT_FALSE(state.requested());
  EXPECT_FALSE(state.lastConfig());
  EXPECT_EQ(sim.managers.saveCount(), 0);
}

TEST_F(VpnDisconnect, SwitchesOnDemandOffStopsAndWaitsForTheStop) {
  connectAndWait();
  auto manager = sim.managers.saved()[0];
  manager.onDemandEnabled = true;  // as another tool might have left it
  sim.managers.addSaved(manager);  // a second one, untouched
  // Taken before the disconnect so the last check can show that this value survives, although the
  // request and the stored configuration are cleared.
  const auto recovery = state.recovery();

  auto disconnecting = start(vpn.disconnect());
  EXPECT_FALSE(state.requested());
  EXPECT_FALSE(state.lastConfig());
  // The clock stands at 150 ms here and at 250 ms after the next run, either side of the 200 ms
  // stop.
  run(150ms);
  EXPECT_FALSE(*disconnecting);  // the extension takes 200 ms to stop
  EXPECT_EQ(savedSession()->status(), ConnectionStatus::Disconnecting);
  run(100ms);
  ASSERT_TRUE(*disconnecting);
  EXPECT_TRUE(**disconnecting);
  EXPECT_FALSE(sim.managers.saved()[0].onDemandEnabled);
  EXPECT_EQ(state.recovery(), recovery);
}

TEST_F(VpnDisconnect, ATunnelThatNeverStopsFailsAfterAHundredReadsAboutTenSecondsOn) {
  connectAndWait();
  sim.extension.behaviour.neverStops = true;
  const auto session = savedSession();
  const auto readsBefore = session->statusReads();

  auto disconnecting = start(vpn.disconnect());
  // A hundred reads over ten seconds are 100 ms apart: at 9.9 s the call still waits, at 10.0 s it
  // gives up.
  run(9'900ms);
  EXPECT_FALSE(*disconnecting);
  run(100ms);
  ASSERT_TRUE(*disconnecting);
  EXPECT_TRUE(isNative(**disconnecting, NativeError::Tunnel));
  EXPECT_EQ(session->statusReads() - readsBefore, VPN::stopPolls);
  EXPECT_FALSE(state.requested());

  // Recovery stays off for a tunnel the user wanted down.
  session->drop();
  // With the request still set, this poll would start the dropped tunnel a second time.
  status();
  EXPECT_EQ(session->startCount(), 1);
}

TEST_F(VpnDisconnect, FailuresToReadOrSaveArePassedUpAfterRecoveryStopped) {
  connectAndWait();
  const SystemError error{"NEConfigurationErrorDomain", 5, "denied"};
  sim.managers.script.saveFailure = error;
  const auto saving = finish(vpn.disconnect());
  ASSERT_FALSE(saving);
  EXPECT_EQ(*systemError(saving.error()), error);
  EXPECT_FALSE(state.requested());
  EXPECT_FALSE(state.lastConfig());
  EXPECT_EQ(savedSession()->status(), ConnectionStatus::Connected);  // never asked to stop
}

TEST_F(VpnDisconnect, AFailedLoadIsPassedUp) {
  sim.managers.script.loadFailure = SystemError{"NEConfigurationErrorDomain", 5, "denied"};
  const auto loading = finish(vpn.disconnect());
  ASSERT_FALSE(loading);
  EXPECT_TRUE(systemError(loading.error()));
}

}  // namespace
}  // namespace keln::host
