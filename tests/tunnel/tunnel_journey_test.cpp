// keln-tunneld driven over its socket as the host drives it, moving real packets (the lab is
// described in tunnel_lab.h): connect, traffic, a drop, a restart, stop and quit.

#include <gtest/gtest.h>

#include "tests/tunnel/tunnel_lab.h"
#include "tools/dev-service/world.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view provider = labProvider;
constexpr std::uint32_t table = labTunnelTable;
const std::string& serverVeth = testing::serverVethAddress;
const std::string& serverTunnel = labServerTunnel;
constexpr std::uint16_t peerPort = labPeerPort;
constexpr std::uint16_t tunnelHttpPort = labTunnelHttpPort;
constexpr std::uint16_t outsideHttpPort = labOutsideHttpPort;

class TunnelJourneyTest : public TunnelLab {};

TEST_F(TunnelJourneyTest, ConnectsCarriesTrafficSurvivesADropAndLeavesNothing) {
  using enum ConnectionStatus;
  auto connected = TunnelClient::connect(dir_.path() / "socket");
  auto watching = TunnelClient::connect(dir_.path() / "socket");
  ASSERT_TRUE(connected && watching);
  auto& host = **connected;
  auto& watcher = **watching;
  ASSERT_TRUE(watcher.watch());
  ASSERT_EQ(host.activate(provider), "completed");
  auto saved = host.save(TunnelManagerRecord{
      "", "Keln Desktop", true, false,
      TunnelProtocolRecord{
          std::string(provider), "Keln WireGuard", {{"location", "nl-ams"}, {"format", 1}}, true, false, true}});
  ASSERT_TRUE(saved) << saved.error().text;
  const auto manager = saved->identifier;
  ASSERT_EQ(host.loadAll()->size(), 1u);
  // Before the tunnel, the outside is reachable: what blocks it later is the kill switch.
  ASSERT_EQ(outsideRequest().value_or("failed"), "outside the tunnel");

  // Start: connecting, then connected with a connected date and a fresh handshake.
  const auto beforeStart = Time::fromSystem(std::chrono::system_clock::now() - 1s);
  ASSERT_TRUE(host.start(manager, clientConfig()));
  EXPECT_EQ(awaitStatus(watcher, manager, Connected), (std::vector{Connecting, Connected}));
  auto state = host.status(manager);
  ASSERT_TRUE(state && state->status == Connected && state->connectedDate);
  EXPECT_GE(*state->connectedDate, beforeStart);
  EXPECT_FALSE(host.start(manager, clientConfig())) << "a second start while connected must be refused";
  ASSERT_TRUE(freshHandshake(host, manager, beforeStart));
  EXPECT_EQ(
      client_->output({"ip", "link", "show", clientInterface_}).value_or("").find("mtu 1380") != std::string::npos,
      true);

  // Traffic through the tunnel reaches the server, and the counters grow.
  auto before = statistics(host, manager);
  ASSERT_TRUE(before) << before.error().text;
  auto answer = testing::httpGet(*client_, serverTunnel, tunnelHttpPort);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "through the tunnel");
  auto after = statistics(host, manager);
  ASSERT_TRUE(after);
  EXPECT_GT(after->rx, before->rx);
  EXPECT_GT(after->tx, before->tx);
  // Nothing leaves beside the tunnel, even from a socket bound to the outside interface.
  expectBlocked(true, "connected");

  // The server peer goes away; then the tunnel drops by itself. The block stays all along.
  serverPeer_->stop();
  expectBlocked(true, "without the server peer");
  ASSERT_TRUE(client_->ip({"link", "del", "dev", clientInterface_}));
  EXPECT_EQ(awaitStatus(watcher, manager, Disconnected), (std::vector{Disconnected}));
  EXPECT_TRUE(killSwitchPresent());
  expectBlocked(false, "after the drop");
  EXPECT_EQ(rules().find(std::to_string(table)), std::string::npos) << rules();
  auto noStats = host.sendMessage(manager, "stats");
  ASSERT_TRUE(noStats);
  EXPECT_FALSE(*noStats);

  // The peer returns and the same options start the tunnel again.
  startServerPeer();
  const auto beforeRestart = Time::fromSystem(std::chrono::system_clock::now() - 1s);
  ASSERT_TRUE(host.start(manager, clientConfig()));
  EXPECT_EQ(awaitStatus(watcher, manager, Connected), (std::vector{Connecting, Connected}));
  ASSERT_TRUE(freshHandshake(host, manager, beforeRestart));
  EXPECT_EQ(testing::httpGet(*client_, serverTunnel, tunnelHttpPort).value_or("failed"), "through the tunnel");

  // Stop: disconnecting, disconnected, and every trace gone; the outside is reachable again.
  ASSERT_TRUE(host.stop(manager));
  EXPECT_EQ(awaitStatus(watcher, manager, Disconnected), (std::vector{Disconnecting, Disconnected}));
  EXPECT_EQ(host.status(manager)->status, Disconnected);
  EXPECT_FALSE(host.status(manager)->connectedDate);
  expectNothingLeft("after stop");
  EXPECT_EQ(outsideRequest().value_or("failed"), "outside the tunnel");

  // Started once more, then the helper is told to quit: its tunnel goes, and its block stays (the
  // helper fails closed across a restart). The restarted helper's stop leaves nothing behind.
  ASSERT_TRUE(host.start(manager, clientConfig()));
  EXPECT_EQ(awaitStatus(watcher, manager, Connected), (std::vector{Connecting, Connected}));
  EXPECT_TRUE(interfaceExists());
  EXPECT_TRUE(killSwitchPresent());
  EXPECT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  EXPECT_FALSE(interfaceExists());
  EXPECT_EQ(tableRoutes().find(clientInterface_), std::string::npos);
  EXPECT_TRUE(killSwitchPresent());
  expectBlocked(true, "after the helper quit");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "socket"));
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + clientInterface_ + ".sock"));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto again = connect();
  ASSERT_TRUE(again && again->stop(manager));
  ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); }));
  expectNothingLeft("after the restarted helper's stop");
  EXPECT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  expectNothingLeft("after the helper quit with nothing wanted");
}

TEST_F(TunnelJourneyTest, WithoutTheKillSwitchADropLeavesTheOutsideOpen) {
  auto connected = TunnelClient::connect(dir_.path() / "socket");
  ASSERT_TRUE(connected);
  auto& host = **connected;
  ASSERT_TRUE(host.watch());
  auto saved = host.save(TunnelManagerRecord{
      "", "Keln Desktop", true, false,
      TunnelProtocolRecord{
          std::string(provider), "Keln WireGuard", {{"location", "nl-ams"}, {"format", 1}}, false, false, true}});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(host.start(saved->identifier, clientConfig()));
  EXPECT_EQ(awaitStatus(host, saved->identifier, ConnectionStatus::Connected),
            (std::vector{ConnectionStatus::Connecting, ConnectionStatus::Connected}));
  EXPECT_FALSE(killSwitchPresent());
  EXPECT_EQ(testing::httpGet(*client_, serverTunnel, tunnelHttpPort).value_or("failed"), "through the tunnel");
  // Without the block a socket bound to the outside interface gets out (routing alone sends the
  // rest into the tunnel).
  EXPECT_TRUE(testing::udpSend(*client_, serverVeth, outsideHttpPort, {.bindDevice = clientVeth_}));

  ASSERT_TRUE(client_->ip({"link", "del", "dev", clientInterface_}));
  EXPECT_EQ(awaitStatus(host, saved->identifier, ConnectionStatus::Disconnected),
            (std::vector{ConnectionStatus::Disconnected}));
  expectNothingLeft("after the drop");
  EXPECT_EQ(outsideRequest().value_or("failed"), "outside the tunnel");
}

// The development service with the server peer of this network: the configuration it issues,
// taken as it comes, connects, and the server lets the device's traffic through.
TEST_F(TunnelJourneyTest, AConfigurationFromTheDevelopmentServiceConnects) {
  auto world = dev::World::create(std::nullopt);
  ASSERT_TRUE(world);
  auto peer = dev::ServerPeer::create({"/var/run/wireguard/" + serverInterface_ + ".sock", serverKeys_.publicKey,
                                       serverVeth + ":" + std::to_string(peerPort), "198.19.0.0/24"});
  ASSERT_TRUE(peer) << peer.error().text;
  (*world)->useServerPeer(*peer);
  auto account = (*world)->createAccount("tunnel@keln.test", "tunnel-password", true, false);
  ASSERT_TRUE(account);
  auto issued = (*world)->issueConfig(*account, dev::IssueRequest{"device-1", "Keln", "nl-ams", "macos_wireguard"});
  ASSERT_TRUE(issued) << issued.error().message;

  auto connected = TunnelClient::connect(dir_.path() / "socket");
  ASSERT_TRUE(connected);
  auto& host = **connected;
  ASSERT_TRUE(host.watch());
  auto saved = host.save(TunnelManagerRecord{
      "", "Keln Desktop", true, false,
      TunnelProtocolRecord{
          std::string(provider), "Keln WireGuard", {{"location", "nl-ams"}, {"format", 1}}, true, false, true}});
  ASSERT_TRUE(saved);
  const auto beforeStart = Time::fromSystem(std::chrono::system_clock::now() - 1s);
  ASSERT_TRUE(host.start(saved->identifier, issued->wgConfig));
  EXPECT_EQ(awaitStatus(host, saved->identifier, ConnectionStatus::Connected),
            (std::vector{ConnectionStatus::Connecting, ConnectionStatus::Connected}));
  EXPECT_EQ(testing::httpGet(*client_, serverTunnel, tunnelHttpPort).value_or("failed"), "through the tunnel");
  EXPECT_TRUE(freshHandshake(host, saved->identifier, beforeStart));
  ASSERT_TRUE(host.stop(saved->identifier));
  EXPECT_EQ(awaitStatus(host, saved->identifier, ConnectionStatus::Disconnected),
            (std::vector{ConnectionStatus::Disconnecting, ConnectionStatus::Disconnected}));
  expectNothingLeft("after stop");
}

}  // namespace
}  // namespace keln::tunnel
