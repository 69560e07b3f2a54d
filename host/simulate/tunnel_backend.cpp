/*
 * The choice of tunnel is made once, in the constructor: without a socket tunneld_ stays empty,
 * and platform() falls back to the simulated facilities.
 */
#include "host/simulate/tunnel_backend.h"

#include "host/platform/sim/sim_app_platform.h"

namespace keln::host {

TunnelBackend::TunnelBackend(MainQueue& queue, SimPlatform& sim,
                             const std::optional<std::filesystem::path>& tunnelSocket)
    : sim_(sim) {
  if (!tunnelSocket) return;
  tunneld_.emplace(queue, TunneldOptions{.socket = *tunnelSocket});
  tunneld_->link->setObserver([poster = queue.poster(), &sim](const std::string&, ConnectionStatus status) {
    // Posted, so that the effect is reported from a queue job whichever thread saw the change.
    poster.post([&sim, status] { sim.effects.tunnel(status); });
  });
}

VPN::Platform TunnelBackend::platform() {
  if (tunneld_) return {tunneld_->activator, tunneld_->managers, sim_.bundle, sim_.log};
  return simVpnPlatform(sim_);
}

}  // namespace keln::host
