#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/wireguard_config.h"
#include "tunnel/dataplane/dns.h"
#include "tunnel/dataplane/endpoint_memory.h"
#include "tunnel/dataplane/routing.h"
#include "tunnel/dataplane/wireguard_device.h"

namespace keln::tunnel {

struct DataPlaneOptions {
  std::string interfaceName = "keln0";
  DeviceKind deviceKind = DeviceKind::Automatic;
  std::uint32_t table = 51820;  // routing table and firewall mark
  DnsMode dns = DnsMode::Automatic;
  std::filesystem::path endpointMemory;  // see EndpointMemory; empty: not kept across runs
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  std::filesystem::path keptResolvConf;  // see ResolvConf; empty: the file is never managed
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
  explicit DataPlane(DataPlaneOptions options);
  // Releases the tunnel: a wanted kill switch outlives the helper (see release).
  ~DataPlane() { release(); }

  // Brings the tunnel up; on failure removes what it applied except the kill switch, which
  // stays while the tunnel is wanted.
  Status bringUp(const TunnelRequest& request);
  // The tunnel went down by itself: remove the rest, keep the kill switch.
  void dropped();
  // Removes everything, the kill switch included.
  void tearDown();
  // Removes the tunnel; a wanted kill switch stays, as after a kill (see removeLeftovers).
  void release();
  // Makes a tunnel that is up usable again after the network changed or the system slept: the
  // endpoints' names looked up again, the block renewed, the peers replaced so that a new
  // handshake starts at once; the whole tunnel built again when its device is gone.
  enum class Healed { Handshake, Rebuilt };
  Result<Healed> heal();
  // How the device's own packets reach each endpoint now (link, source, gateway): what a change
  // of the network is measured by.
  std::vector<std::optional<RoutePath>> endpointPaths() const;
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
  // Whether the device is gone: its interface, or its process.
  bool deviceGone() const;
  bool killSwitchEnabled() const { return killSwitch_; }
  const DataPlaneOptions& options() const { return options_; }

 private:
  Status applyAll(const TunnelRequest& request);
  Status applyKillSwitch(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints);
  // Each peer's endpoint address: literal, looked up, or else the one it had (`fallback`, then
  // the remembered one while the block holds).
  Result<std::vector<ResolvedEndpoint>> resolve(const TunnelRequest& request,
                                                const std::vector<ResolvedEndpoint>& fallback = {});
  Status configureDevice(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints);
  // The block renewed for these endpoints, the peers replaced with them, a handshake started.
  Status renewPeers(const TunnelRequest& request, const std::vector<ResolvedEndpoint>& endpoints);
  void removeTunnel();

  DataPlaneOptions options_;
  EndpointMemory endpointMemory_;
  Dns dns_;
  std::optional<TunnelRequest> request_;  // the tunnel's, while it is up
  std::vector<ResolvedEndpoint> endpoints_;
  mutable std::mutex deviceMu_;  // guards device_ against statistics from other threads
  std::shared_ptr<WireGuardDevice> device_;
  bool routed_ = false;
  bool killSwitch_ = false;
  bool releaseLogged_ = false;
};

}  // namespace keln::tunnel
