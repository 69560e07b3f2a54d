/*
 * Builds a two-namespace network for the tunnel tests and gives them the steps and checks to drive
 * it. SetUp links the namespaces, makes keys, starts the WireGuard peer and the responders in the
 * server namespace, and starts the daemon in the client namespace last. Tests then steer the
 * daemon through a TunnelClient and read status events, while the checks look at the client
 * namespace directly with ip and nft. Steps that use ASSERT return only from themselves, so
 * callers wrap them in ASSERT_NO_FATAL_FAILURE.
 */
#include "tests/tunnel/tunnel_lab.h"

#include <unistd.h>

#include "core/json/reader.h"
#include "tunnel/config/wireguard_key.h"
#include "tunnel/dataplane/process.h"
#include "tunnel/dataplane/uapi_client.h"

namespace keln::tunnel {

using namespace std::chrono_literals;
using testing::eventually;

namespace {

constexpr auto eventLimit = keln::testing::patience;
const std::string& serverVethAddress = testing::serverVethAddress;

}  // namespace

// Both programs end their output with a newline, which is cut off here because the keys go into
// configuration text. The public key is derived by feeding the private one to wg pubkey as input.
Result<KeyPair> makeKeys() {
  auto secret = runProgram({"wg", "genkey"});
  if (!secret || secret->exitCode != 0) return fail("wg genkey failed");
  auto key = secret->output.substr(0, secret->output.find('\n'));
  auto pub = runProgram({"wg", "pubkey"}, key + "\n");
  if (!pub || pub->exitCode != 0) return fail("wg pubkey failed");
  return KeyPair{key, pub->output.substr(0, pub->output.find('\n'))};
}

TunnelManagerRecord labManager(bool killSwitch, bool excludeLocalNetworks) {
  return TunnelManagerRecord{"", "Keln Desktop", true, false,
                             TunnelProtocolRecord{std::string(labProvider),
                                                  "Keln WireGuard",
                                                  {{"location", "nl-ams"}, {"format", 1}},
                                                  killSwitch,
                                                  excludeLocalNetworks,
                                                  true}};
}

void TunnelLab::SetUp() {
  // The skip returns from SetUp at once, and the test body does not run.
  if (auto blocker = testing::namespaceTestBlocker()) GTEST_SKIP() << *blocker;
  // The process id keeps names apart between test processes running at once. Process 4321 gets
  // ktc4321, well within Linux's 15 characters for an interface name.
  id_ = std::to_string(getpid());
  clientInterface_ = "ktc" + id_;
  serverInterface_ = "kts" + id_;
  clientVeth_ = "kvc" + id_;
  serverVeth_ = "kvs" + id_;
  auto linked = testing::linkNamespaces("keln-tunnel-", id_, clientVeth_, serverVeth_);
  ASSERT_TRUE(linked) << linked.error().text;
  client_ = std::move(linked->client);
  server_ = std::move(linked->server);

  auto serverKeys = makeKeys();
  auto clientKeys = makeKeys();
  ASSERT_TRUE(serverKeys && clientKeys);
  serverKeys_ = *serverKeys;
  clientKeys_ = *clientKeys;
  ASSERT_NO_FATAL_FAILURE(startServerPeer());
  // Needs startServerPeer first, which puts this address on the server's tunnel interface.
  auto inside = testing::HttpResponder::start(*server_, labServerTunnel, labTunnelHttpPort, "through the tunnel");
  ASSERT_TRUE(inside) << inside.error().text;
  tunnelHttp_ = std::move(*inside);
  auto outside = testing::HttpResponder::start(*server_, serverVethAddress, labOutsideHttpPort, "outside the tunnel");
  ASSERT_TRUE(outside) << outside.error().text;
  outsideHttp_ = std::move(*outside);
  auto probes = testing::UdpResponder::start(*server_, "0.0.0.0", labProbePort, serverVeth_);
  ASSERT_TRUE(probes) << probes.error().text;
  probes_ = std::move(*probes);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
}

// Runs after a skipped or half-finished SetUp too; resetting a member that was not filled does
// nothing.
void TunnelLab::TearDown() {
  // In this order: the daemon takes its tunnel down, then the namespaces go with what is left.
  daemon_.reset();
  serverPeer_.reset();
  tunnelHttp_.reset();
  outsideHttp_.reset();
  probes_.reset();
  server_.reset();
  client_.reset();
}

void TunnelLab::startServerPeer() {
  auto process = testing::NamespacedProcess::start(*server_, {"wireguard-go", "-f", serverInterface_});
  ASSERT_TRUE(process) << process.error().text;
  // An earlier process object is replaced only after the new one has started. Both use the same
  // interface name, so a test stops the old peer before calling this again.
  serverPeer_ = std::move(*process);
  const UapiClient uapi("/var/run/wireguard/" + serverInterface_ + ".sock");
  ASSERT_TRUE(eventually([&] { return uapi.reachable(); })) << "the server peer did not start";
  // wg prints keys in base64, while the peer's configuration socket takes them in hex.
  auto hex = [](const std::string& key) { return WireGuardKey::fromBase64(key)->hex(); };
  // Order matters: lines before public_key configure the device, those after it configure that
  // peer, and the blank line ends the request. The peer may use only the client's two tunnel
  // addresses as its source.
  ASSERT_TRUE(
      uapi.set("set=1\nprivate_key=" + hex(serverKeys_.privateKey) + "\nlisten_port=" + std::to_string(labPeerPort) +
               "\nreplace_peers=true\npublic_key=" + hex(clientKeys_.publicKey) +
               "\nreplace_allowed_ips=true\nallowed_ip=198.19.0.2/32\nallowed_ip=" + labClientTunnel6 + "/128\n\n"));
  ASSERT_TRUE(server_->ip({"address", "add", labServerTunnel + "/24", "dev", serverInterface_}));
  // Without nodad the address would stay tentative during duplicate address detection and could
  // not be used at once.
  ASSERT_TRUE(server_->ip({"-6", "address", "add", labServerTunnel6 + "/64", "dev", serverInterface_, "nodad"}));
  ASSERT_TRUE(server_->ip({"link", "set", serverInterface_, "up"}));
}

void TunnelLab::startDaemon(std::optional<std::filesystem::path> resolvConf) {
  // The list must contain --dns followed by a value, because the entry after it is overwritten
  // with dnsMode_ below.
  auto arguments = testing::daemonArguments(dir_.path(), clientInterface_);
  // The system's own resolver file is never the test's to change.
  ASSERT_TRUE(dnsMode_ == "none" || resolvConf) << "--dns " << dnsMode_ << " needs a resolver file of the test's";
  *(std::ranges::find(arguments, "--dns") + 1) = dnsMode_;
  auto daemon = testing::DaemonProcess::start(arguments, client_->path(), std::move(resolvConf));
  ASSERT_TRUE(daemon) << daemon.error().text;
  // Any previous daemon is destroyed only here, after the new one has started, so callers stop and
  // reset theirs first.
  daemon_.emplace(std::move(*daemon));
}

// Returns null on failure and records only a non-fatal failure, so callers check the pointer
// before using it.
std::unique_ptr<TunnelClient> TunnelLab::connect() {
  auto client = TunnelClient::connect(socketPath(), keln::testing::patience);
  EXPECT_TRUE(client) << client.error().text;
  return client ? std::move(*client) : nullptr;
}

// The keepalive gives the client something to send each second, so a handshake comes about without
// test traffic.
std::string TunnelLab::clientConfig(const std::string& endpointHost) const {
  return "[Interface]\nPrivateKey = " + clientKeys_.privateKey + "\nAddress = 198.19.0.2/32\nDNS = " + labServerTunnel +
         "\nMTU = 1380\n\n[Peer]\nPublicKey = " + serverKeys_.publicKey +
         "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + endpointHost + ":" + std::to_string(labPeerPort) +
         "\nPersistentKeepalive = 1\n";
}

// The watcher must have called watch() before. One deadline covers the whole wait, and on a
// timeout or error the statuses seen so far are returned, so the last may not be `wanted`. Events
// after `wanted` stay for the next call. Tests compare the full list: a normal start gives
// Connecting, Connected.
std::vector<ConnectionStatus> TunnelLab::awaitStatus(TunnelClient& watcher, const std::string& manager,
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

void TunnelLab::connectTunnel(TunnelClient& client, const std::string& manager, const std::string& config) {
  using enum ConnectionStatus;
  // The second of slack accepts a coarser timestamp: at 12:00:05.7 the limit is 12:00:04.7, so a
  // handshake written as 12:00:05 still counts.
  const auto since = Time::fromSystem(std::chrono::system_clock::now() - 1s);
  auto started = client.start(manager, config);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_EQ(awaitStatus(client, manager, Connected), (std::vector{Connecting, Connected}));
  ASSERT_TRUE(freshHandshake(client, manager, since));
}

void TunnelLab::dropTunnel(TunnelClient& watcher, const std::string& manager) {
  ASSERT_TRUE(client_->ip({"link", "del", "dev", clientInterface_}));
  // A vanished device yields Disconnected alone, whereas a requested stop reports Disconnecting
  // first.
  ASSERT_EQ(awaitStatus(watcher, manager, ConnectionStatus::Disconnected),
            (std::vector{ConnectionStatus::Disconnected}));
}

Result<Statistics> TunnelLab::statistics(TunnelClient& client, const std::string& manager) {
  auto reply = client.sendMessage(manager, "stats");
  if (!reply) return std::unexpected(reply.error());
  // The call can succeed and still carry no reply, as when the manager has no tunnel up.
  if (!*reply) return fail("no reply to stats");
  auto decoded = decodeJson(**reply);
  if (!decoded || !decoded->is_object()) return fail("stats reply is not a JSON object");
  auto handshake = parseRfc3339(decoded->value("handshake", ""));
  if (!handshake) return fail("stats handshake is not RFC 3339");
  return Statistics{decoded->value("rx", std::uint64_t{0}), decoded->value("tx", std::uint64_t{0}), *handshake};
}

bool TunnelLab::freshHandshake(TunnelClient& client, const std::string& manager, Time since) {
  return eventually([&] {
    auto stats = statistics(client, manager);
    // Failed statistics just mean another try, and a zero time does not count, whatever `since`
    // is.
    return stats && !stats->handshake.isZero() && stats->handshake >= since;
  });
}

bool TunnelLab::interfaceExists() const { return client_->ip({"link", "show", "dev", clientInterface_}).has_value(); }

std::string TunnelLab::rules() const { return client_->output({"ip", "rule", "show"}).value_or("?"); }

std::string TunnelLab::tableRoutes() const {
  const auto table = std::to_string(labTunnelTable);
  return client_->output({"ip", "route", "show", "table", table}).value_or("") +
         client_->output({"ip", "-6", "route", "show", "table", table}).value_or("");
}

bool TunnelLab::killSwitchPresent() const {
  return client_->output({"nft", "list", "tables"}).value_or("").find("keln_tunneld") != std::string::npos;
}

void TunnelLab::expectNothingLeft(const std::string& when) {
  EXPECT_FALSE(interfaceExists()) << when;
  const auto all = rules();
  // ip prints each rule's priority before a colon, so the first two patterns match rules by
  // priority.
  for (const auto* own : {"32100:", "32101:", "suppress_prefixlength"}) {
    EXPECT_EQ(all.find(own), std::string::npos) << when << "\n" << all;
  }
  EXPECT_EQ(tableRoutes().find(clientInterface_), std::string::npos) << when;
  EXPECT_FALSE(killSwitchPresent()) << when;
}

Result<std::string> TunnelLab::throughTunnel() {
  return testing::httpGet(*client_, labServerTunnel, labTunnelHttpPort);
}

Result<std::string> TunnelLab::outsideRequest() {
  return testing::httpGet(*client_, serverVethAddress, labOutsideHttpPort);
}

// Binding to the veth bypasses the tunnel's routes; otherwise the routes choose. The exact error
// matters: a missing route would also fail the send, but with a different text.
void TunnelLab::expectBlocked(bool throughVeth, const std::string& when) {
  auto sent =
      testing::udpSend(*client_, serverVethAddress, labOutsideHttpPort, {.bindDevice = throughVeth ? clientVeth_ : ""});
  ASSERT_FALSE(sent) << when << ": a packet left outside the tunnel";
  EXPECT_EQ(sent.error().text, "sendto: Operation not permitted") << when;
}

void TunnelLab::expectSealed(const std::string& when, bool tunnelUp) {
  for (const auto& device : {clientVeth_, std::string()}) {
    // With the tunnel up, an unbound probe would rightly go into it. The break works because the
    // empty device comes last.
    if (device.empty() && tunnelUp) break;
    auto sent = testing::udpSend(*client_, serverVethAddress, labProbePort, {.bindDevice = device});
    ASSERT_FALSE(sent) << when << ": a probe left " << (device.empty() ? "by the routes" : "through " + device);
    EXPECT_EQ(sent.error().text, "sendto: Operation not permitted") << when;
  }
}

// The marker's index is the number of probes that arrived before it. With `start` 3 and the marker
// at index 5, entries 3 and 4 leaked, giving 2. The counter makes each marker unique, so an
// earlier closing probe is not mistaken for this one.
std::size_t TunnelLab::leakedSince(std::size_t start) {
  const auto marker = "closing probe " + std::to_string(++closingProbes_);
  auto sent = testing::udpSend(*client_, serverVethAddress, labProbePort, {.payload = marker});
  EXPECT_TRUE(sent) << marker << ": " << (sent ? "" : sent.error().text);
  std::size_t at = 0;
  const bool arrived = eventually([&] {
    const auto received = probes_->received();
    const auto found = std::ranges::find(received, marker);
    at = static_cast<std::size_t>(found - received.begin());
    return found != received.end();
  });
  EXPECT_TRUE(arrived) << marker << " did not arrive";
  // The comparison keeps the unsigned subtraction from wrapping. A 0 for a marker that did not
  // arrive comes with a recorded test failure.
  return arrived && at > start ? at - start : 0;
}

}  // namespace keln::tunnel
