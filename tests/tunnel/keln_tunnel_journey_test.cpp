// Keln itself with the real tunnel, through the page's routes (the lab is described in
// keln_tunnel_lab.h): sign in, connect, traffic, the peer going away and coming back, disconnect
// and quit.

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>

#include "tests/tunnel/fake_logind.h"
#include "tests/tunnel/keln_tunnel_lab.h"
#include "tunnel/dataplane/uapi_client.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using keln::testing::isEffect;

using KelnTunnelJourney = KelnTunnelLab;

TEST_F(KelnTunnelJourney, ConnectsCarriesTrafficRecoversAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(signInAndPrepare());
  ASSERT_EQ(outsideTunnel().value_or("failed"), "outside the tunnel");

  // Connect: "connected" with a handshake made after the connect.
  const auto beforeConnect = secondAgo();
  ASSERT_EQ(act("connect"), 200);
  auto current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, beforeConnect); });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  ASSERT_TRUE(freshSince(current, beforeConnect)) << current["tunnel"].dump();
  EXPECT_EQ(current["tunnel"]["running"], true);
  EXPECT_EQ(current["tunnel"]["killSwitch"], true);
  EXPECT_EQ(current["tunnel"]["location"], "nl-ams");
  EXPECT_TRUE(interfaceExists());
  EXPECT_TRUE(killSwitchPresent());
  const auto firstStart = current["tunnel"]["started"];

  // A request through the tunnel reaches the server, and the state's counters grow.
  const auto rx = current["tunnel"]["rx"].get<std::uint64_t>();
  const auto tx = current["tunnel"]["tx"].get<std::uint64_t>();
  ASSERT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  EXPECT_EQ(tunnelHttp_->served(), 1);
  current = waitState([&](const json& s) { return s["tunnel"]["rx"] > rx && s["tunnel"]["tx"] > tx; });
  EXPECT_GT(current["tunnel"]["rx"].get<std::uint64_t>(), rx) << current["tunnel"].dump();
  EXPECT_GT(current["tunnel"]["tx"].get<std::uint64_t>(), tx) << current["tunnel"].dump();
  expectBlocked("connected");

  // The server peer stops. A client learns that only from a stale handshake, minutes later;
  // here its tunnel then fails as it would (the interface goes). The block stays while the host
  // keeps trying: the state shows "reconnecting" until the host has started the tunnel again,
  // then "connecting" while that run waits for a handshake; a poll may catch either.
  const auto peerSettings = deviceSettings(UapiClient(uapiPath()).get().value_or(""));
  ASSERT_NE(peerSettings.find("public_key="), std::string::npos) << "the service admitted no device";
  serverPeer_.reset();
  const auto beforeDrop = keln_->count();
  ASSERT_TRUE(client_->ip({"link", "del", "dev", clientInterface_}));
  EXPECT_TRUE(
      keln_->waitFor([](const json& e) { return isEffect(e, "tunnel") && e["status"] == "disconnected"; }, beforeDrop));
  const auto gettingItBack = [](const json& s) { return s["status"] == "reconnecting" || s["status"] == "connecting"; };
  current = waitState(gettingItBack);
  ASSERT_TRUE(gettingItBack(current)) << current.dump();
  EXPECT_TRUE(killSwitchPresent());
  expectBlocked("reconnecting");
  EXPECT_FALSE(throughTunnel(2s)) << "the server is away";

  // The peer returns as it was; the tunnel the host restarted shakes hands again.
  const auto beforeReturn = secondAgo();
  ASSERT_NO_FATAL_FAILURE(startServerPeer(peerSettings));
  current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, beforeReturn); });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  EXPECT_NE(current["tunnel"]["started"], firstStart) << "the host started the tunnel again";
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  expectBlocked("recovered");

  // Disconnect: interface, routes, rules and the block go; the outside is reachable again.
  ASSERT_EQ(act("disconnect"), 200);
  current = waitState([](const json& s) { return s["status"] == "disconnected" && s["tunnel"]["running"] == false; });
  EXPECT_EQ(current["status"], "disconnected") << current.dump();
  ASSERT_TRUE(testing::eventually([&] { return !interfaceExists() && !killSwitchPresent(); }));
  expectNothingLeft("after disconnect");
  EXPECT_EQ(outsideTunnel().value_or("failed"), "outside the tunnel");

  // Connected once more, then "Disconnect and Quit": Keln ends and nothing is left.
  const auto beforeAgain = secondAgo();
  ASSERT_EQ(act("connect"), 200);
  current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, beforeAgain); });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  ASSERT_TRUE(keln_->event("quit"));
  EXPECT_EQ(keln_->waitExit(), 0);
  EXPECT_TRUE(keln_->waitFor("terminate", 0));
  expectNothingLeft("after quit");
  EXPECT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  expectNothingLeft("after the helper quit");
}

// The system sleeps with the tunnel up: the helper and its device stop, the server forgets the
// session meanwhile, and logind announces the resume as they thaw. Without any user action the
// page reads "connected" with a handshake made after the resume, and traffic passes.
TEST_F(KelnTunnelJourney, AfterASleepThePageIsConnectedAgainByItself) {
  std::filesystem::create_directory(dir_.path() / "bus");
  auto logind = testing::FakeLogind::start(*client_, dir_.path() / "bus");
  ASSERT_TRUE(logind) << logind.error().text;
  ASSERT_TRUE(daemon_->stop());
  daemon_.reset();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", (*logind)->address().c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(signInAndPrepare());
  ASSERT_NO_FATAL_FAILURE(connectFresh());

  auto frozen = testing::processesIn(*client_, "wireguard-go");
  ASSERT_EQ(frozen.size(), 1u);
  frozen.push_back(daemon_->pid());
  ASSERT_TRUE((*logind)->prepareForSleep(true));
  for (const int pid : frozen) kill(pid, SIGSTOP);
  const auto peerSettings = deviceSettings(UapiClient(uapiPath()).get().value_or(""));
  serverPeer_.reset();
  ASSERT_NO_FATAL_FAILURE(startServerPeer(peerSettings));
  const auto resumed = secondAgo();
  const auto resumedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE((*logind)->prepareForSleep(false));
  for (const int pid : frozen) kill(pid, SIGCONT);

  // How long it took is printed: the page polls every 2 s, traffic passes sooner.
  const auto current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, resumed); });
  std::cout
      << "the page read \"connected\" with a fresh handshake "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumedAt).count()
      << " ms after the resume\n";
  EXPECT_EQ(current["status"], "connected") << current.dump();
  EXPECT_TRUE(freshSince(current, resumed)) << current["tunnel"].dump();
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  expectBlocked("after the resume");
  ASSERT_TRUE(keln_->event("quit"));
  EXPECT_EQ(keln_->waitExit(), 0);
  expectNothingLeft("after quit");
}

}  // namespace
}  // namespace keln::tunnel
