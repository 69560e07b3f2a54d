#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/wireguard_config.h"
#include "tunnel/dataplane/dns.h"
#include "tunnel/dataplane/endpoint_memory.h"
#include "tunnel/dataplane/wireguard_device.h"

namespace keln::tunnel {

struct DataPlaneOptions {
  std::string interfaceName = "keln0";
  DeviceKind deviceKind = DeviceKind::Automatic;
  std::uint32_t table = 51820;  // routing table and firewall mark
  DnsMode dns = DnsMode::Automatic;
  std::filesystem::path endpointMemory;  // see EndpointMemory; empty: not kept across runs
};

struct TunnelRequest {
  WireGuardConfig config;
  bool killSwitch = false;
  bool excludeLocalNetworks = false;
};

// Everything the system holds for the tunnel: the WireGuard interface, its addresses, routes
// and rules, its DNS servers and the kill switch. One tunnel at a time. Called from one thread,
// except statistics, which any thread may ask for.
class DataPlane {
 public:
  explicit DataPlane(DataPlaneOptions options)
      : options_(std::move(options)), endpointMemory_(options_.endpointMemory) {}
  ~DataPlane() { tearDown(); }

  // Brings the tunnel up; on failure removes what it applied except the kill switch, which
  // stays while the tunnel is wanted.
  Status bringUp(const TunnelRequest& request);
  // The tunnel went down by itself: remove the rest, keep the kill switch.
  void dropped();
  // Removes everything, the kill switch included.
  void tearDown();
  // Removes what an earlier run left after ending without cleaning up: its interface, rules and
  // routes. A kill switch it left stays, as this run's own: that run wanted a tunnel with the
  // kill switch, and nothing may leak until a start replaces the block or a stop lifts it.
  // Returns whether one stayed.
  bool removeLeftovers();

  Result<DeviceStatistics> statistics() const;
  // Readable when the device's process ended; -1 without a process to watch.
  int deviceExitFd() const;
  // Whether the tunnel interface still exists (for devices without a process).
  bool interfacePresent() const;
  bool killSwitchEnabled() const { return killSwitch_; }
  const DataPlaneOptions& options() const { return options_; }

 private:
  Status applyAll(const TunnelRequest& request);
  Status applyKillSwitch(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints);
  Result<std::vector<ResolvedEndpoint>> resolve(const TunnelRequest& request);
  void removeTunnel();

  DataPlaneOptions options_;
  EndpointMemory endpointMemory_;
  mutable std::mutex deviceMu_;  // guards device_ against statistics from other threads
  std::shared_ptr<WireGuardDevice> device_;
  bool routed_ = false;
  bool killSwitch_ = false;
};

}  // namespace keln::tunnel
