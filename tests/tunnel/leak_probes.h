#pragma once

// Leak probes: packets of every kind sent from a namespace, and a capture on the far side of its
// physical link that tells them apart from what may cross it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tunnel/network_lab.h"

namespace keln::tunnel::testing {

enum class ProbeKind { Tcp, Udp, Icmp, Dns };
inline constexpr std::array probeKinds{ProbeKind::Tcp, ProbeKind::Udp, ProbeKind::Icmp, ProbeKind::Dns};
std::string kindName(ProbeKind kind);

// Where probes go: an address behind the physical link, and one behind the tunnel.
struct ProbeTarget {
  std::string name;  // a column group of the matrix
  std::string v4, v6;
};

struct ProbeCell {
  std::string target;
  ProbeKind kind;
  bool v6;
  friend auto operator<=>(const ProbeCell&, const ProbeCell&) = default;
};

// What one cell's probe did: refused where it was sent (and why), or sent; and how many packets
// of it appeared on the physical link.
struct ProbeOutcome {
  std::string refused;  // empty: the system took it
  int seen = 0;
};

// Every frame that reaches `device` in `ns`, each put in its class: a probe's cell, the
// WireGuard endpoint's traffic, address configuration and neighbour discovery, a sync marker,
// the helper's lookups of a name, or anything else.
class PhysicalCapture {
 public:
  static Result<std::unique_ptr<PhysicalCapture>> start(const NetworkNamespace& ns, const std::string& device,
                                                        std::vector<ProbeTarget> targets, std::uint16_t endpointPort,
                                                        std::string endpointName);
  ~PhysicalCapture();

  struct Counts {
    std::map<ProbeCell, int> probes;
    int endpoint = 0;                // WireGuard to the endpoint's port
    int link = 0;                    // neighbour discovery, address configuration
    int lookups = 0;                 // the helper's DNS queries for the endpoint's name
    std::vector<std::string> other;  // anything else, described
    std::vector<std::string> markers;
  };
  Counts counts() const;
  // Waits (within patience) until the marker arrived; then, after a short quiet time for frames
  // of other queues, everything counted so far.
  Result<Counts> sync(const std::string& marker) const;

 private:
  PhysicalCapture() = default;
  void run();
  void classify(std::string_view frame);

  int fd_ = -1;
  int stopFd_ = -1;
  std::vector<ProbeTarget> targets_;
  std::uint16_t endpointPort_ = 0;
  std::string endpointName_;
  mutable std::mutex mu_;
  Counts counts_;
  std::thread thread_;
};

inline constexpr std::uint16_t probeTcpPort = 7001;
inline constexpr std::uint16_t probeUdpPort = 7002;
inline constexpr std::string_view probeName = "probe.keln.test";

// Sends one probe of every cell from `ns` (by its routes, as programs do): TCP connects, UDP
// datagrams, ICMP echo requests and DNS queries. Each cell says whether the system took it.
std::map<ProbeCell, ProbeOutcome> sendProbes(const NetworkNamespace& ns, const std::vector<ProbeTarget>& targets);

// A DHCP discover by broadcast through `device`: what the kill switch always lets out, so it
// marks where the probes sent before it have had their chance to appear.
Status sendMarker(const NetworkNamespace& ns, const std::string& device, const std::string& marker);

// One row of the matrix: the state, then for each target each kind over IPv4 then IPv6:
// "-" refused where sent, "ok" taken and not on the physical link, "LEAK" on the physical link.
std::string matrixHeader(const std::vector<ProbeTarget>& targets);
std::string matrixRow(const std::string& state, const std::vector<ProbeTarget>& targets,
                      const std::map<ProbeCell, ProbeOutcome>& outcomes, const PhysicalCapture::Counts& counts);

}  // namespace keln::tunnel::testing
