/*
 * Takes a connect from its parameters through install, load, save and start, and checks at each
 * place where it can fail what is left behind. The first tests look at decoding and limits alone;
 * the others use the VPN fixture, where sim shows what the system was asked to do and state what
 * the host has committed. An operation passed to finish() is carried to its result, while one
 * passed to start() stays pending, so a test can complete the activation or disconnect in the
 * middle of it.
 */
#include <gtest/gtest.h>

#include "host/vpn/connect_limits.h"
#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

using Json = nlohmann::json;

// "a"s padded with one two-byte character, so the limit is counted in bytes, not characters.
std::string configOfBytes(std::size_t bytes) { return std::string(bytes - 2, 'a') + "\xC3\xA9"; }

// What the host takes on from a connect's parameters: what the bridge decodes, within the VPN's
// limits.
bool takesOn(const Json& params) {
  const auto decoded = bridge::decodeConnectParams(params);
  // The limits are checked only on parameters that decoded; the order keeps a failed result from
  // being read.
  return decoded && withinLimits(*decoded);
}

TEST(ConnectRequest, ParameterRules) {
  struct Case {
    const char* name;
    Json params;
    bool accepted;
  };
  // The two long configurations stand on either side of the limit. The one of 65,536 bytes has
  // only 65,535 characters, because its last character takes two bytes, so a limit counted in
  // characters would wrongly let it through. An empty config is allowed, an empty location is not.
  const Case cases[] = {
      {"all four", {{"config", "c"}, {"location", "de"}, {"killSwitch", false}, {"autoReconnect", false}}, true},
      {"empty config", {{"config", ""}, {"location", "de"}}, true},
      {"65,535-byte config", {{"config", configOfBytes(65'535)}, {"location", "de"}}, true},
      {"65,536-byte config", {{"config", configOfBytes(65'536)}, {"location", "de"}}, false},
      {"empty location", {{"config", "c"}, {"location", ""}}, false},
      {"no location", {{"config", "c"}}, false},
      {"location not a string", {{"config", "c"}, {"location", 7}}, false},
      {"no config", {{"location", "de"}}, false},
      {"config not a string", {{"config", Json::array()}, {"location", "de"}}, false},
      {"empty params", Json::object(), false},
      {"null params", nullptr, false},
  };
  for (const auto& [name, params, accepted] : cases) {
    // The name tells which row failed, since all rows share this line.
    EXPECT_EQ(takesOn(params), accepted) << name;
  }
}

TEST(ConnectRequest, FlagsDefaultToTrueUnlessBoolean) {
  const auto read = [](Json flags) {
    // The two required fields are added here, because without them the decoding would fail and
    // there would be no flags to read.
    flags["config"] = "c";
    flags["location"] = "de";
    const auto request = bridge::decodeConnectParams(flags);
    return std::pair(request->killSwitch, request->autoReconnect);
  };
  EXPECT_EQ(read(Json::object()), std::pair(true, true));
  EXPECT_EQ(read({{"killSwitch", false}, {"autoReconnect", false}}), std::pair(false, false));
  // Neither the string "false" nor the number 0 is a boolean, so both count as missing and the
  // flags stay on.
  EXPECT_EQ(read({{"killSwitch", "false"}, {"autoReconnect", 0}}), std::pair(true, true));
  EXPECT_EQ(read({{"killSwitch", nullptr}, {"autoReconnect", true}}), std::pair(true, true));
}

using VpnConnect = VpnFixture;

TEST_F(VpnConnect, WritesTheConfigurationAndStartsTheTunnelWithIt) {
  auto params = connectParams("[Interface]\nAddress = 198.18.0.2/32\n", "nl-ams");
  // Both flags are turned off, against their defaults, so the checks below show that they were
  // carried through.
  params.killSwitch = false;
  params.autoReconnect = false;
  connectAndWait(params);

  ASSERT_EQ(sim.managers.saved().size(), 1u);
  const auto& saved = sim.managers.saved()[0];
  EXPECT_EQ(saved.localizedDescription, "Keln Desktop");
  EXPECT_TRUE(saved.enabled);
  EXPECT_FALSE(saved.onDemandEnabled);
  ASSERT_TRUE(saved.protocolConfiguration);
  const auto& protocol = *saved.protocolConfiguration;
  EXPECT_EQ(protocol.kind, ProtocolKind::TunnelProvider);
  EXPECT_EQ(protocol.providerBundleIdentifier, "com.dravik.Keln.macOS.NetworkExtension");
  EXPECT_EQ(protocol.serverAddress, "Keln WireGuard");
  // The saved configuration holds the location and the format but not the WireGuard text, which
  // goes to the tunnel only as a start option, checked further down.
  EXPECT_EQ(protocol.providerConfiguration, (Json{{"location", "nl-ams"}, {"format", 1}}));
  EXPECT_FALSE(protocol.includeAllNetworks);
  EXPECT_FALSE(protocol.excludeLocalNetworks);
  EXPECT_TRUE(protocol.enforceRoutes);
  // The saved configuration is read back once before the tunnel starts.
  EXPECT_EQ(sim.managers.reloadCount(), 1);

  const auto session = savedSession();
  EXPECT_EQ(session->lastStartOptions(), (StartOptions{{"wgConfig", "[Interface]\nAddress = 198.18.0.2/32\n"}}));
  EXPECT_EQ(session->status(), ConnectionStatus::Connected);
  EXPECT_TRUE(state.requested());
  EXPECT_EQ(state.lastConfig(), "[Interface]\nAddress = 198.18.0.2/32\n");
  EXPECT_FALSE(state.recovery());
  EXPECT_FALSE(state.connecting());
  // What the host remembers must equal what the system stored, identifier included.
  EXPECT_EQ(state.manager(), saved);
}

TEST_F(VpnConnect, MissingFlagsMeanKillSwitchAndRecoveryOn) {
  // Recovery is off beforehand, so finding it on afterwards shows that the connect turned it on.
  vpn.setRecovery({.enabled = false});
  connectAndWait(bridge::decodeConnectParams({{"config", ""}, {"location", "de-fra"}}).value());
  EXPECT_TRUE(sim.managers.saved()[0].protocolConfiguration->includeAllNetworks);
  EXPECT_TRUE(state.recovery());
}

TEST_F(VpnConnect, RejectedParametersChangeNothing) {
  // With the install out of the way, the rejections can come only from the parameters.
  ASSERT_TRUE(install());
  EXPECT_TRUE(isNative(finish(vpn.connect({.config = "c", .location = "", .killSwitch = true, .autoReconnect = true})),
                       NativeError::InvalidRequest));
  EXPECT_TRUE(isNative(
      finish(
          vpn.connect({.config = configOfBytes(65'536), .location = "de", .killSwitch = true, .autoReconnect = true})),
      NativeError::InvalidRequest));
  // Nothing was begun: no new generation, no connect marked as running, no configuration loaded.
  EXPECT_EQ(state.generation(), 0);
  EXPECT_FALSE(state.connecting());
  EXPECT_EQ(sim.managers.loadCount(), 0);
}

TEST_F(VpnConnect, ASecondConnectWhileOneRunsIsRejected) {
  auto first = start(vpn.connect(connectParams()));  // waits for the activation
  EXPECT_TRUE(state.connecting());
  const auto generation = state.generation();
  EXPECT_TRUE(isNative(finish(vpn.connect(connectParams("other"))), NativeError::InvalidRequest));
  // The rejected call must leave the generation alone, or the connect still waiting could take
  // itself for cancelled.
  EXPECT_EQ(state.generation(), generation);
  EXPECT_TRUE(state.connecting());

  completeActivation();
  run(100ms);
  ASSERT_TRUE(*first);
  EXPECT_TRUE(**first);
  EXPECT_FALSE(state.connecting());
}

TEST_F(VpnConnect, WhileConnectedFailsAfterInstallAndLoadAndSavesNothing) {
  connectAndWait();
  const auto saves = sim.managers.saveCount();
  const auto loads = sim.managers.loadCount();
  // The new parameters differ from the running ones, so a save or a second start caused by them
  // would show in the counts below.
  EXPECT_TRUE(isNative(finish(vpn.connect(connectParams("new", "fr-par"))), NativeError::Tunnel));
  EXPECT_EQ(sim.managers.saveCount(), saves);
  EXPECT_EQ(sim.managers.loadCount(), loads);  // the cached configuration
  EXPECT_EQ(savedSession()->startCount(), 1);
  EXPECT_FALSE(state.connecting());
}

TEST_F(VpnConnect, RefusedStartLeavesNothingToRecover) {
  ASSERT_TRUE(install());
  sim.extension.behaviour.startFailure = SystemError{"NEVPNErrorDomain", 1, "refused"};
  const auto refused = finish(vpn.connect(connectParams()));
  EXPECT_TRUE(isNative(refused, NativeError::Tunnel));  // the system's reason stays in the host
  EXPECT_FALSE(state.requested());
  // The config must not be kept after a refusal, since the host would then hold something to start
  // again.
  EXPECT_FALSE(state.lastConfig());
  EXPECT_FALSE(state.connecting());

  // With the refusal lifted, an attempt at recovery would now succeed and be counted.
  sim.extension.behaviour.startFailure.reset();
  status();
  run(11s);
  status();
  // The refused start is not counted, so a 1 here would mean that the host started the tunnel by
  // itself.
  EXPECT_EQ(savedSession()->startCount(), 0);
}

TEST_F(VpnConnect, UsesTheFirstOfOurConfigurationsAndTouchesNoOther) {
  // Two configurations that must be passed over: one of the same kind from another provider, and
  // below it one of a different kind. They come first in the list, so taking simply the first
  // entry would fail the test.
  TunnelProtocol foreign = extensionProtocol("xx", false);
  foreign.providerBundleIdentifier = "com.example.other.tunnel";
  TunnelProtocol builtIn;
  builtIn.kind = ProtocolKind::Other;
  const auto other = sim.managers.addSaved(managerWith(foreign, "Other"));
  const auto system = sim.managers.addSaved(managerWith(builtIn, "Office"));
  const auto ours = sim.managers.addSaved(managerWith(extensionProtocol("old", true), "first"));
  const auto second = sim.managers.addSaved(managerWith(extensionProtocol("old", true), "second"));

  connectAndWait(connectParams("c", "se-sto"));
  const auto& saved = sim.managers.saved();
  // Still four: the existing configuration was updated in place and none was added.
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0], other);
  EXPECT_EQ(saved[1], system);
  EXPECT_EQ(saved[2].identifier, ours.identifier);
  EXPECT_EQ(saved[2].protocolConfiguration->providerConfiguration["location"], "se-sto");
  // A second configuration of ours is left as it was; only the first match is used.
  EXPECT_EQ(saved[3], second);
}

TEST_F(VpnConnect, FailuresOfTheSystemPassUpUnchanged) {
  const SystemError error{"NEConfigurationErrorDomain", 9, "no access"};
  ASSERT_TRUE(install());
  // Pointers to members let one body cover all three steps. The load comes first, because a later
  // connect may use a remembered configuration and not load at all.
  for (auto failing : {&SimTunnelManagerStore::Script::loadFailure, &SimTunnelManagerStore::Script::saveFailure,
                       &SimTunnelManagerStore::Script::reloadFailure}) {
    // Clears the previous round's failure, so that just one step fails at a time.
    sim.managers.script = {};
    sim.managers.script.*failing = error;
    const auto result = finish(vpn.connect(connectParams()));
    ASSERT_FALSE(result);
    ASSERT_TRUE(systemError(result.error()));
    EXPECT_EQ(*systemError(result.error()), error);
    // The caller can still get the system's error as a value, but the text for the user is general
    // and leaves out "no access".
    EXPECT_EQ(errorText(result.error()), "macOS could not complete the VPN operation. Please try again.");
    EXPECT_FALSE(state.connecting());
    EXPECT_FALSE(state.requested());
  }
}

TEST_F(VpnConnect, InstallFailureEndsTheConnect) {
  auto connecting = start(vpn.connect(connectParams()));
  // The activation does finish, but with a result that takes effect only after a reboot, and the
  // connect has to treat that as a failure.
  sim.activator.finish(sim.activator.submitted()[0], ActivationResult::WillCompleteAfterReboot);
  runUntilIdle(queue);
  ASSERT_TRUE(*connecting);
  EXPECT_TRUE(isNative(**connecting, NativeError::Reboot));
  EXPECT_FALSE(state.connecting());
  // The connect stopped at the install and did not go on to the configurations.
  EXPECT_EQ(sim.managers.loadCount(), 0);
}

TEST_F(VpnConnect, DisconnectDuringTheInstallWaitMakesItFailAndCommitNothing) {
  auto connecting = start(vpn.connect(connectParams()));
  EXPECT_TRUE(finish(vpn.disconnect()));  // nothing saved yet: done at once
  // The activation succeeds only after the disconnect, so the connect wakes up to a good result
  // and must still notice that it is no longer wanted.
  completeActivation();
  run(1s);
  ASSERT_TRUE(*connecting);
  EXPECT_TRUE(isNative(**connecting, NativeError::Tunnel));
  EXPECT_EQ(sim.managers.saveCount(), 0);
  EXPECT_FALSE(state.requested());
  EXPECT_FALSE(state.lastConfig());
  EXPECT_FALSE(state.connecting());
}

TEST_F(VpnConnect, DisconnectDuringTheSaveMakesItFailAndCommitNothing) {
  ASSERT_TRUE(install());
  // Off beforehand, so the last check can tell whether the cancelled connect committed its own
  // setting.
  vpn.setRecovery({.enabled = false});
  // Each step of the store now takes 500 ms: the load ends at 500 and the save would end at 1000,
  // so at 600 the disconnect falls inside the save.
  sim.managers.script.completionDelay = 500ms;
  auto connecting = start(vpn.connect(connectParams()));
  run(600ms);  // loaded; the save is under way
  ASSERT_EQ(sim.managers.saveCount(), 1);
  auto disconnecting = start(vpn.disconnect());
  // Long enough for the save to complete and for both operations to end.
  run(2s);

  ASSERT_TRUE(*connecting);
  EXPECT_TRUE(isNative(**connecting, NativeError::Tunnel));
  ASSERT_TRUE(*disconnecting);
  EXPECT_TRUE(**disconnecting);
  EXPECT_EQ(sim.managers.saved().size(), 1u);  // what was saved stays saved
  // The save went through, but the connect must check again after it and not start the tunnel.
  EXPECT_EQ(savedSession()->startCount(), 0);
  EXPECT_FALSE(state.requested());
  EXPECT_FALSE(state.lastConfig());
  EXPECT_FALSE(state.recovery());  // not committed
}

TEST_F(VpnConnect, AConnectionNotProvidedByTheExtensionFails) {
  ASSERT_TRUE(install());
  // The configuration can still be saved, but its connection offers no session to start, which
  // must end as a tunnel error.
  sim.managers.script.providerSessions = false;
  EXPECT_TRUE(isNative(finish(vpn.connect(connectParams())), NativeError::Tunnel));
  EXPECT_FALSE(state.connecting());
}

}  // namespace
}  // namespace keln::host
