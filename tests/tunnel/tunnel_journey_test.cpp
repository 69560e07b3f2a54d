// keln-tunneld driven over its socket as the host drives it, moving real packets: a client
// namespace runs the helper, a server namespace runs the WireGuard peer and an HTTP server that
// only the tunnel reaches; a veth pair joins them.
//
//   client namespace                                   server namespace
//   keln-tunneld ── tunnel ktc<pid> 198.19.0.2 ═══════ kts<pid> 198.19.0.1:8080 (HTTP, tunnel only)
//                   veth kvc<pid> 198.18.0.1/30 ────── kvs<pid> 198.18.0.2/30, :51820 (peer), :8081 (HTTP, outside)

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "config/wireguard_key.h"
#include "daemon_process.h"
#include "dataplane/process.h"
#include "dataplane/uapi_client.h"
#include "network_lab.h"
#include "protocol/tunnel_client.h"
#include "world.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr std::string_view provider = "com.dravik.Keln.macOS.NetworkExtension";
constexpr std::uint32_t table = 51820;
const std::string& serverVeth = testing::serverVethAddress;
const std::string serverTunnel = "198.19.0.1";
constexpr std::uint16_t peerPort = 51820;
constexpr std::uint16_t tunnelHttpPort = 8080;
constexpr std::uint16_t outsideHttpPort = 8081;
constexpr auto eventLimit = 30s;

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

Result<KeyPair> makeKeys() {
  auto secret = runProgram({"wg", "genkey"});
  if (!secret || secret->exitCode != 0) return fail("wg genkey failed");
  auto key = secret->output.substr(0, secret->output.find('\n'));
  auto pub = runProgram({"wg", "pubkey"}, key + "\n");
  if (!pub || pub->exitCode != 0) return fail("wg pubkey failed");
  return KeyPair{key, pub->output.substr(0, pub->output.find('\n'))};
}

struct Statistics {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  Time handshake;
};

class TunnelJourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto blocker = testing::namespaceTestBlocker()) GTEST_SKIP() << *blocker;
    const auto id = std::to_string(getpid());
    clientInterface_ = "ktc" + id;
    serverInterface_ = "kts" + id;
    clientVeth_ = "kvc" + id;
    auto linked = testing::linkNamespaces("keln-tunnel-", id, clientVeth_, "kvs" + id);
    ASSERT_TRUE(linked) << linked.error().text;
    client_ = std::move(linked->client);
    server_ = std::move(linked->server);

    auto serverKeys = makeKeys();
    auto clientKeys = makeKeys();
    ASSERT_TRUE(serverKeys && clientKeys);
    serverKeys_ = *serverKeys;
    clientKeys_ = *clientKeys;
    startServerPeer();
    auto inside = testing::HttpResponder::start(*server_, serverTunnel, tunnelHttpPort, "through the tunnel");
    ASSERT_TRUE(inside) << inside.error().text;
    tunnelHttp_ = std::move(*inside);
    auto outside = testing::HttpResponder::start(*server_, serverVeth, outsideHttpPort, "outside the tunnel");
    ASSERT_TRUE(outside) << outside.error().text;
    outsideHttp_ = std::move(*outside);

    auto daemon =
        testing::DaemonProcess::start(testing::daemonArguments(dir_.path(), clientInterface_), client_->path());
    ASSERT_TRUE(daemon) << daemon.error().text;
    daemon_.emplace(std::move(*daemon));
  }

  void TearDown() override {
    // In this order: the daemon takes its tunnel down, then the namespaces go with what is left.
    daemon_.reset();
    serverPeer_.reset();
    tunnelHttp_.reset();
    outsideHttp_.reset();
    server_.reset();
    client_.reset();
  }

  // The server's WireGuard peer, which knows the client's key; the same keys at every start.
  void startServerPeer() {
    auto process = testing::NamespacedProcess::start(*server_, {"wireguard-go", "-f", serverInterface_});
    ASSERT_TRUE(process) << process.error().text;
    serverPeer_ = std::move(*process);
    const UapiClient uapi("/var/run/wireguard/" + serverInterface_ + ".sock");
    ASSERT_TRUE(eventually([&] { return uapi.reachable(); })) << "the server peer did not start";
    auto hex = [](const std::string& key) { return WireGuardKey::fromBase64(key)->hex(); };
    ASSERT_TRUE(uapi.set("set=1\nprivate_key=" + hex(serverKeys_.privateKey) + "\nlisten_port=" +
                         std::to_string(peerPort) + "\nreplace_peers=true\npublic_key=" + hex(clientKeys_.publicKey) +
                         "\nreplace_allowed_ips=true\nallowed_ip=198.19.0.2/32\n\n"));
    ASSERT_TRUE(server_->ip({"address", "add", serverTunnel + "/24", "dev", serverInterface_}));
    ASSERT_TRUE(server_->ip({"link", "set", serverInterface_, "up"}));
  }

  std::string clientConfig() const {
    return "[Interface]\nPrivateKey = " + clientKeys_.privateKey + "\nAddress = 198.19.0.2/32\nDNS = " + serverTunnel +
           "\nMTU = 1380\n\n[Peer]\nPublicKey = " + serverKeys_.publicKey +
           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + serverVeth + ":" + std::to_string(peerPort) +
           "\nPersistentKeepalive = 1\n";
  }

  // Waits for the manager's status events until `wanted`, collecting every one seen.
  std::vector<ConnectionStatus> awaitStatus(TunnelClient& watcher, const std::string& manager,
                                            ConnectionStatus wanted) {
    std::vector<ConnectionStatus> seen;
    const auto deadline = std::chrono::steady_clock::now() + eventLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = watcher.nextEvent(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event || !*event) break;
      if ((*event)->manager != manager) continue;
      seen.push_back((*event)->state.status);
      if (seen.back() == wanted) break;
    }
    return seen;
  }

  Result<Statistics> statistics(TunnelClient& client, const std::string& manager) {
    auto reply = client.sendMessage(manager, "stats");
    if (!reply) return std::unexpected(reply.error());
    if (!*reply) return fail("no reply to stats");
    auto decoded = decodeJson(**reply);
    if (!decoded || !decoded->is_object()) return fail("stats reply is not a JSON object");
    auto handshake = parseRfc3339(decoded->value("handshake", ""));
    if (!handshake) return fail("stats handshake is not RFC 3339");
    return Statistics{decoded->value("rx", std::uint64_t{0}), decoded->value("tx", std::uint64_t{0}), *handshake};
  }

  // A handshake newer than `since`, seen within the bounded wait.
  bool freshHandshake(TunnelClient& client, const std::string& manager, Time since) {
    return eventually([&] {
      auto stats = statistics(client, manager);
      return stats && !stats->handshake.isZero() && stats->handshake >= since;
    });
  }

  bool interfaceExists() const { return client_->ip({"link", "show", "dev", clientInterface_}).has_value(); }
  std::string rules() const { return client_->output({"ip", "rule", "show"}).value_or("?"); }
  std::string tableRoutes() const {
    return client_->output({"ip", "route", "show", "table", std::to_string(table)}).value_or("") +
           client_->output({"ip", "-6", "route", "show", "table", std::to_string(table)}).value_or("");
  }
  bool killSwitchPresent() const {
    return client_->output({"nft", "list", "tables"}).value_or("").find("keln_tunneld") != std::string::npos;
  }
  void expectNothingLeft(const std::string& when) {
    EXPECT_FALSE(interfaceExists()) << when;
    EXPECT_EQ(rules().find(std::to_string(table)), std::string::npos) << when << "\n" << rules();
    EXPECT_EQ(rules().find("suppress_prefixlength"), std::string::npos) << when;
    EXPECT_EQ(tableRoutes(), "") << when;
    EXPECT_FALSE(killSwitchPresent()) << when;
  }
  Result<std::string> outsideRequest() { return testing::httpGet(*client_, serverVeth, outsideHttpPort); }
  // The kill switch refuses at once what would leave outside the tunnel.
  void expectBlocked(bool throughVeth, const std::string& when) {
    auto sent = testing::udpSend(*client_, serverVeth, outsideHttpPort, throughVeth ? clientVeth_ : "");
    ASSERT_FALSE(sent) << when << ": a packet left outside the tunnel";
    EXPECT_EQ(sent.error().text, "sendto: Operation not permitted") << when;
  }

  testing::TempDir dir_;
  std::string clientInterface_, serverInterface_, clientVeth_;
  KeyPair serverKeys_, clientKeys_;
  std::unique_ptr<testing::NetworkNamespace> client_, server_;
  std::unique_ptr<testing::NamespacedProcess> serverPeer_;
  std::unique_ptr<testing::HttpResponder> tunnelHttp_, outsideHttp_;
  std::optional<testing::DaemonProcess> daemon_;
};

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

  // Started once more, then the helper is told to quit: it leaves nothing behind.
  ASSERT_TRUE(host.start(manager, clientConfig()));
  EXPECT_EQ(awaitStatus(watcher, manager, Connected), (std::vector{Connecting, Connected}));
  EXPECT_TRUE(interfaceExists());
  EXPECT_TRUE(killSwitchPresent());
  EXPECT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  expectNothingLeft("after the helper quit");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "socket"));
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + clientInterface_ + ".sock"));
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
  EXPECT_TRUE(testing::udpSend(*client_, serverVeth, outsideHttpPort, clientVeth_));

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
