#pragma once

// The tunnel lab (tunnel_lab.h) as a client machine on a network: its physical link has IPv6
// too, and default routes through the server's side, so probes to anywhere can take it; the
// server's side runs the system's DNS server (198.18.0.2:53) and captures every frame that
// arrives over the link (leak_probes.h).
//
//   client: veth 198.18.0.1/30, 2001:db8:0:1::1/64, default routes via the server's veth
//   server: veth 198.18.0.2/30, 2001:db8:0:1::2/64, DNS :53 (the system's resolver),
//           tunnel 198.19.0.1, 2001:db8:0:2::1: DNS :53 (the tunnel's resolver), TCP :7003

#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/tunnel/leak_probes.h"
#include "tests/tunnel/tunnel_lab.h"

namespace keln::tunnel {

inline const std::string labClientVeth6 = "2001:db8:0:1::1";
inline const std::string labServerVeth6 = "2001:db8:0:1::2";
inline const std::string labEndpointName = "peer.keln.test";
inline const std::string labSystemName = "system.keln.test";  // known only to the system's resolver
inline const std::string labTunnelName = "tunnel.keln.test";  // known only to the tunnel's resolver
inline constexpr std::uint16_t labTunnelTcpPort = 7003;

struct LabConfig {
  std::string endpoint = labEndpointName;
  bool ipv6 = false;  // an IPv6 address in the tunnel
  bool keepalive = true;
};

class TunnelLeakLab : public TunnelLab {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The lab's resolver file: /etc/netns/<client>/resolv.conf, which `ip netns exec` and the
  // helper see as /etc/resolv.conf.
  std::filesystem::path resolvConf() const;
  void restartDaemon();
  std::string config(const LabConfig& options = {}) const;
  std::string save(TunnelClient& client, bool killSwitch);

  struct Row {
    std::map<testing::ProbeCell, testing::ProbeOutcome> outcomes;
    testing::PhysicalCapture::Counts counts;  // since the row began
  };
  // Probes of every kind at once, then the marker; the matrix gets the row.
  Row probe(const std::string& state);
  // Nothing of the row appeared on the physical link but the endpoint's traffic and the
  // helper's own lookups.
  void expectNoLeak(const Row& row, const std::string& state);
  bool refused(const Row& row, const std::string& target, testing::ProbeKind kind, bool v6) const;
  // Lookups go through the tunnel's resolver and none to the system's (the physical link's), and
  // a query sent to the system's resolver does not cross the physical link.
  void expectLookupsThroughTheTunnel(const std::string& when);
  // A TCP connection to the tunnel's side over IPv6 (or IPv4) completes within `limit`.
  bool tunnelReachable(bool v6, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void printMatrix(const std::string& title) const;

  // The system's resolver holds its answer for the endpoint's name until released.
  void holdEndpointAnswers();
  void releaseEndpointAnswers();
  // From now on the system's resolver gives the endpoint's name this address.
  void moveEndpoint(const std::string& address);
  std::size_t systemQueries() const { return systemDns_->received().size(); }
  std::size_t tunnelQueries() const { return tunnelDns_->received().size(); }

  std::vector<testing::ProbeTarget> targets_;
  std::unique_ptr<testing::PhysicalCapture> capture_;
  std::unique_ptr<testing::UdpResponder> systemDns_, tunnelDns_;
  std::string matrix_;
  int markers_ = 0;
  std::mutex holdMu_;
  std::shared_future<void> held_;
  std::string endpointAddress_ = testing::serverVethAddress;
  std::promise<void> release_;
  int tcpListener_ = -1;
};

// A name's IPv4 address through the system's resolver as the client namespace sees it.
Result<std::string> lookUpName(const testing::NetworkNamespace& ns, const std::string& name);

}  // namespace keln::tunnel
