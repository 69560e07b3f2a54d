#pragma once

#include <filesystem>
#include <optional>

#include "host/platform/sim/sim_alerts.h"
#include "host/platform/sim/sim_application.h"
#include "host/platform/sim/sim_bundle.h"
#include "host/platform/sim/sim_effects.h"
#include "host/platform/sim/sim_extension_activator.h"
#include "host/platform/sim/sim_keychain.h"
#include "host/platform/sim/sim_login_items.h"
#include "host/platform/sim/sim_preferred_languages.h"
#include "host/platform/sim/sim_system_log.h"
#include "host/platform/sim/sim_tunnel_extension.h"
#include "host/platform/sim/sim_tunnel_manager_store.h"
#include "host/platform/sim/sim_workspace.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

struct SimOptions {
  // Where the keychain and the saved tunnel configurations are kept across runs; none: only in
  // memory.
  std::optional<std::filesystem::path> stateFolder{};
  std::filesystem::path bundleLocation = "/Applications/Keln.app";
  std::filesystem::path resourcesFolder{};
  // The simulation plays the system and the user itself, for runs without a test: it answers
  // activation requests (completed) and dismisses alerts at once.
  bool automatic = false;
};

// The simulated system, wired together: the VPN's facilities and the desktop's. Its callbacks
// and timers run on `queue`, which must not run after the simulation has gone. What a user
// would see goes to `effects`.
class SimPlatform {
 public:
  explicit SimPlatform(MainQueue& queue, SimOptions options = {});

  SimEffects effects;

  SimTunnelExtension extension;
  SimExtensionActivator activator;
  SimTunnelManagerStore managers;
  SimBundle bundle;
  SimSystemLog log;

  SimApplication application;
  SimAlerts alerts;
  SimWorkspace workspace;
  SimPreferredLanguages languages;
  SimKeychain keychain;
  SimLoginItemService loginItems;

  // Every running tunnel goes down by itself.
  void dropTunnels();
};

}  // namespace keln::host
