#pragma once

#include <filesystem>
#include <optional>

#include "platform/sim/sim_bundle.h"
#include "platform/sim/sim_extension_activator.h"
#include "platform/sim/sim_system_log.h"
#include "platform/sim/sim_tunnel_extension.h"
#include "platform/sim/sim_tunnel_manager_store.h"
#include "runtime/main_queue.h"

namespace keln::host {

struct SimOptions {
  // Where the saved tunnel configurations are kept across runs; none: only in memory.
  std::optional<std::filesystem::path> stateFolder;
  std::filesystem::path bundleLocation = "/Applications/Keln.app";
  std::filesystem::path resourcesFolder;
  // The simulation answers activation requests itself (completed), for runs without a test.
  bool automatic = false;
};

// The simulated system facilities of the VPN, wired together. Its callbacks and timers run on
// `queue`, which must not run after the simulation has gone.
class SimPlatform {
 public:
  explicit SimPlatform(MainQueue& queue, SimOptions options = {});

  SimTunnelExtension extension;
  SimExtensionActivator activator;
  SimTunnelManagerStore managers;
  SimBundle bundle;
  SimSystemLog log;

  // Every running tunnel goes down by itself.
  void dropTunnels();
};

}  // namespace keln::host
