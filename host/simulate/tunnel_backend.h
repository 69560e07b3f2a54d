#pragma once

#include <filesystem>
#include <optional>

#include "host/platform/sim/sim_platform.h"
#include "host/platform/tunneld/tunneld_vpn.h"
#include "host/runtime/main_queue.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// The VPN facilities of a run: keln-tunneld's real tunnel when a socket is given, else the
// simulated extension. Either way the tunnel's status changes reach the simulation's effects,
// and the bundle and system log are the simulation's.
class TunnelBackend {
 public:
  TunnelBackend(MainQueue& queue, SimPlatform& sim, const std::optional<std::filesystem::path>& tunnelSocket);

  VPN::Platform platform();

 private:
  SimPlatform& sim_;
  std::optional<TunneldVpn> tunneld_;
};

}  // namespace keln::host
