#pragma once

// keln-tunneld driven over its socket as the host drives it, moving real packets: a client
// namespace runs the helper, a server namespace runs the WireGuard peer and an HTTP server that
// only the tunnel reaches; a veth pair, the client's physical link, joins them.
//
//   client namespace                                   server namespace
//   keln-tunneld ── tunnel ktc<pid> 198.19.0.2 ═══════ kts<pid> 198.19.0.1:8080 (HTTP, tunnel only),
//                              (2001:db8:0:2::2)           2001:db8:0:2::1
//                   veth kvc<pid> 198.18.0.1/30 ────── kvs<pid> 198.18.0.2/30, :51820 (peer), :8081 (HTTP, outside),
//                                                        :9 (probes counted on the veth)

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "tests/tunnel/daemon_process.h"
#include "tests/tunnel/network_lab.h"
#include "tunnel/protocol/tunnel_client.h"

namespace keln::tunnel {

inline constexpr std::string_view labProvider = "com.dravik.Keln.macOS.NetworkExtension";
inline constexpr std::uint32_t labTunnelTable = 51820;
inline const std::string labServerTunnel = "198.19.0.1";
// The tunnel's IPv6 addresses, for configurations that carry IPv6.
inline const std::string labServerTunnel6 = "2001:db8:0:2::1";
inline const std::string labClientTunnel6 = "2001:db8:0:2::2";
inline constexpr std::uint16_t labPeerPort = 51820;
inline constexpr std::uint16_t labTunnelHttpPort = 8080;
inline constexpr std::uint16_t labOutsideHttpPort = 8081;
inline constexpr std::uint16_t labProbePort = 9;

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};
Result<KeyPair> makeKeys();

struct Statistics {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  Time handshake;
};

// A saved configuration of this helper, with the kill switch or without it.
TunnelManagerRecord labManager(bool killSwitch, bool excludeLocalNetworks = false);

class TunnelLab : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The server's WireGuard peer, which knows the client's key; the same keys at every start.
  void startServerPeer();
  // keln-tunneld in the client namespace (again), with the same saved configurations; with
  // `resolvConf`, it resolves names through the servers that file names.
  void startDaemon(std::optional<std::filesystem::path> resolvConf = std::nullopt);
  std::filesystem::path socketPath() const { return dir_.path() / "socket"; }
  std::unique_ptr<TunnelClient> connect();
  // The client's configuration, with this endpoint (by default the server's veth address).
  std::string clientConfig(const std::string& endpointHost = testing::serverVethAddress) const;

  // Waits for the manager's status events until `wanted`, collecting every one seen.
  std::vector<ConnectionStatus> awaitStatus(TunnelClient& watcher, const std::string& manager, ConnectionStatus wanted);
  // Starts the manager and waits until it is connected with a fresh handshake.
  void connectTunnel(TunnelClient& client, const std::string& manager, const std::string& config);
  // Removes the tunnel interface under the helper, as a vanished device would.
  void dropTunnel(TunnelClient& watcher, const std::string& manager);
  Result<Statistics> statistics(TunnelClient& client, const std::string& manager);
  // A handshake newer than `since`, seen within the bounded wait.
  bool freshHandshake(TunnelClient& client, const std::string& manager, Time since);

  bool interfaceExists() const;
  std::string rules() const;
  std::string tableRoutes() const;
  bool killSwitchPresent() const;
  void expectNothingLeft(const std::string& when);
  Result<std::string> throughTunnel();
  Result<std::string> outsideRequest();
  // The kill switch refuses at once what would leave outside the tunnel.
  void expectBlocked(bool throughVeth, const std::string& when);
  // Probes towards the server's veth address, bound to the veth and, without a tunnel to take
  // them, by the routes: each is refused at once (and, should one leave, leakedSince counts it).
  void expectSealed(const std::string& when, bool tunnelUp = false);
  // How many probes the server's veth has received so far: where a sealed time starts.
  std::size_t probesSoFar() const { return probes_->received().size(); }
  // Once traffic may leave again, one more probe, which must arrive; every probe that arrived
  // after `start` and before it leaked. Returns those.
  std::size_t leakedSince(std::size_t start);

  testing::TempDir dir_;
  std::string id_, clientInterface_, serverInterface_, clientVeth_, serverVeth_;
  KeyPair serverKeys_, clientKeys_;
  std::unique_ptr<testing::NetworkNamespace> client_, server_;
  std::unique_ptr<testing::NamespacedProcess> serverPeer_;
  std::unique_ptr<testing::HttpResponder> tunnelHttp_, outsideHttp_;
  std::unique_ptr<testing::UdpResponder> probes_;  // counts what reaches the server's veth
  std::optional<testing::DaemonProcess> daemon_;
  std::string dnsMode_ = "none";  // keln-tunneld's --dns
  int closingProbes_ = 0;
};

}  // namespace keln::tunnel
