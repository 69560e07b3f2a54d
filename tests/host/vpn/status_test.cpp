/*
 * Runs vpn.status() on the virtual clock against a simulated tunnel extension and checks the
 * values it returns. Tests that need a tunnel bring it up first and then change the extension's
 * behaviour, so the change affects the status query and not the connection. Where only the result
 * matters, the query runs to its end in one call. Where timing matters, it is started and left
 * pending while the test moves the clock, or is given no virtual time at all.
 */
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "tests/host/support/session_start.h"
#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

using Json = nlohmann::json;

constexpr const char* zeroTime = "0001-01-01T00:00:00Z";

struct VpnStatus : VpnFixture {
  // Connected since the virtual clock's 2024-01-01T00:00:00.5Z (the extension takes 500 ms).
  void connectAt() {
    // This lets one second pass after connect(), so the tunnel is up at 0.5 s and a test continues
    // at 1 s. A failed ASSERT below leaves only this helper, not the calling test.
    connectAndWait();
    ASSERT_EQ(savedSession()->status(), ConnectionStatus::Connected);
  }

  // The text reaches the status code as raw bytes, so a reply may be malformed on purpose.
  void answerStats(std::string reply) {
    sim.extension.behaviour.stats = SimTunnelExtension::StatsAnswer::Custom;
    sim.extension.behaviour.customReply = std::move(reply);
  }
};

TEST_F(VpnStatus, WithoutASavedConfiguration) {
  // With no tunnel, "started" is simply the current time: 90 s after midnight gives 00:01:30.
  run(90s);
  EXPECT_EQ(status(), (Json{{"installed", false},
                            {"running", false},
                            {"rx", 0},
                            {"tx", 0},
                            {"killSwitch", false},
                            {"location", ""},
                            {"started", "2024-01-01T00:01:30Z"},
                            {"handshake", zeroTime}}));
}

TEST_F(VpnStatus, ConnectedWithTheExtensionsStatistics) {
  connectAt();
  run(3min);
  const auto result = status();
  EXPECT_EQ(result["installed"], true);
  EXPECT_EQ(result["running"], true);
  EXPECT_EQ(result["killSwitch"], true);
  EXPECT_EQ(result["location"], "de-fra");
  // The connection came up at 00:00:00.5 and the fraction is cut off here, while the handshake
  // below keeps its own.
  EXPECT_EQ(result["started"], "2024-01-01T00:00:00Z");  // whole seconds
  // 180.5 s of traffic at the simulated rates when the extension was asked.
  EXPECT_EQ(result["rx"], 125'000ull * 180'500 / 1000);
  // Multiplying before dividing keeps the half second in integer arithmetic: 25'000 * 180'500 /
  // 1000 = 4'512'500.
  EXPECT_EQ(result["tx"], 25'000ull * 180'500 / 1000);
  EXPECT_EQ(result["handshake"], "2024-01-01T00:02:00.5Z");
  // Fixes the set of keys, so a field added to the result has to be added here too.
  EXPECT_EQ(result.size(), 8u);
}

TEST_F(VpnStatus, ASilentExtensionLeavesTheDefaultsAfterOneSecond) {
  connectAt();
  sim.extension.behaviour.stats = SimTunnelExtension::StatsAnswer::Silent;
  auto asking = start(vpn.status());
  // start() drains the queue without moving the clock, so the wait begins at this point, and 999
  // ms plus 1 ms lands exactly on the limit.
  run(999ms);
  EXPECT_FALSE(*asking);
  run(1ms);
  ASSERT_TRUE(*asking);
  const auto result = bridge::encodeStatusResult((*asking)->value());
  EXPECT_EQ(result["running"], true);
  EXPECT_EQ(result["rx"], 0);
  EXPECT_EQ(result["tx"], 0);
  EXPECT_EQ(result["handshake"], zeroTime);
}

TEST_F(VpnStatus, ALateReplyChangesNothing) {
  connectAt();
  // Longer than the one-second wait: the query ends at 1 s and the reply comes at 1.5 s, inside
  // the second run below.
  sim.extension.behaviour.replyDelay = 1500ms;
  auto asking = start(vpn.status());
  run(1s);
  ASSERT_TRUE(*asking);
  EXPECT_EQ((*asking)->value().rx, 0);
  // A copy, because `asking` still points to the live outcome that a late reply could alter.
  const auto answered = **asking;
  run(1s);  // the reply arrives and finds the wait over
  EXPECT_EQ(**asking, answered);

  // A new query must get its own reply, unaffected by the one that came too late.
  sim.extension.behaviour.replyDelay = 10ms;
  EXPECT_NE(status()["rx"], 0);
}

TEST_F(VpnStatus, RepliesMergeKeyByKeyAndPassValuesUnchanged) {
  struct Case {
    const char* reply;
    // Json rather than numbers, since a reply's value keeps whatever type it came with.
    Json rx, tx, handshake;
  };
  const Case cases[] = {
      {R"({"rx": 10, "tx": 20})", 10, 20, zeroTime},
      {R"({"handshake": "2024-01-01T00:00:07Z", "peers": 1})", 0, 0, "2024-01-01T00:00:07Z"},
      {R"({"rx": "lots", "tx": -1, "handshake": 5})", "lots", -1, 5},
      {"not json", 0, 0, zeroTime},
      {R"([{"rx": 10}])", 0, 0, zeroTime},
      {"", 0, 0, zeroTime},
  };
  connectAt();
  for (const auto& [reply, rx, tx, handshake] : cases) {
    // The same session serves all cases, so the second one expecting rx 0 also shows that the 10
    // from the first was not kept.
    answerStats(reply);
    const auto result = status();
    EXPECT_EQ(result["rx"], rx) << reply;
    EXPECT_EQ(result["tx"], tx) << reply;
    EXPECT_EQ(result["handshake"], handshake) << reply;
  }
}

TEST_F(VpnStatus, LargeCountersKeepEveryDigit) {
  connectAt();
  answerStats(R"({"rx": 123456789012345678901234567890, "tx": 18446744073709551615})");
  const auto result = status();
  // Compared as text because the 30-digit value fits no integer type and would lose digits as a
  // double; the other is the largest 64-bit value.
  const auto written = toJson(result);
  EXPECT_NE(written.find(R"("rx":123456789012345678901234567890)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("tx":18446744073709551615)"), std::string::npos) << written;
}

TEST_F(VpnStatus, OversizedRepliesAreIgnored) {
  connectAt();
  // The padding alone reaches the limit and the JSON around it goes beyond. The reply is otherwise
  // valid, so rx 0 means it was dropped whole.
  answerStats(R"({"rx": 10, "pad": ")" + std::string(VPN::statisticsReplyLimit, 'x') + R"("})");
  EXPECT_EQ(status()["rx"], 0);
}

TEST_F(VpnStatus, ARefusedMessageAnswersAtOnceWithTheDefaults) {
  connectAt();
  sim.extension.behaviour.messageFailure = SystemError{"NEVPNErrorDomain", 2, "not connected"};
  // With 0s, finish() never advances the clock, so the answer has to be ready once the queue is
  // idle.
  const auto result = finish(vpn.status(), 0s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rx, 0);
}

TEST_F(VpnStatus, StatisticsAreAskedOnlyWhileConnected) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(finish(vpn.connect(connectParams())));
  sim.extension.behaviour.stats = SimTunnelExtension::StatsAnswer::Silent;
  const auto result = finish(vpn.status(), 0s);  // connecting: no wait for a reply
  ASSERT_TRUE(result);
  EXPECT_EQ(result->running, true);
}

TEST_F(VpnStatus, AnActiveTunnelMeansInstalledWithoutAnInstallInThisRun) {
  // A tunnel started in an earlier run of the application.
  sim.extension.active = true;
  auto manager = TunnelManager{};
  configure(manager, extensionProtocol("pl-waw", false));
  const auto saved = sim.managers.addSaved(manager);
  // Started on the session itself, so `vpn` has seen neither an install nor a connect.
  ASSERT_TRUE(testing::startSession(*sim.managers.session(saved.identifier), {{"wgConfig", "c"}}));

  const auto result = status();
  EXPECT_EQ(result["installed"], true);
  EXPECT_EQ(result["running"], true);
  EXPECT_EQ(result["location"], "pl-waw");
  EXPECT_EQ(result["killSwitch"], false);
  // The status query itself records the installation, which is why install() then ends without
  // submitting an activation request.
  EXPECT_TRUE(state.installed());
  EXPECT_TRUE(finish(vpn.install(), 0s));
  EXPECT_TRUE(sim.activator.submitted().empty());
}

TEST_F(VpnStatus, AConfigurationWithoutAStringLocationReportsEmpty) {
  auto protocol = extensionProtocol("x", true);
  // A number where text is expected empties the location only; the kill switch is still read from
  // the same configuration.
  protocol.providerConfiguration["location"] = 12;
  sim.managers.addSaved(managerWith(protocol));
  const auto result = status();
  EXPECT_EQ(result["location"], "");
  EXPECT_EQ(result["killSwitch"], true);
}

TEST_F(VpnStatus, AFailedLoadIsPassedUp) {
  sim.managers.script.loadFailure = SystemError{"NEConfigurationErrorDomain", 1, "x"};
  const auto result = finish(vpn.status());
  ASSERT_FALSE(result);
  // The system's error must arrive as such, not turned into another kind of HostError.
  EXPECT_TRUE(systemError(result.error()));
}

}  // namespace
}  // namespace keln::host
