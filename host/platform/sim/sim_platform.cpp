/*
 * Builds the simulated parts around one queue, one extension and one set of effects, and forwards
 * tunnel status changes to those effects.
 */
#include "host/platform/sim/sim_platform.h"

namespace keln::host {

SimPlatform::SimPlatform(MainQueue& queue, SimOptions options)
    : extension(queue),
      activator(queue, extension),
      managers(queue, extension, options.stateFolder),
      bundle(options.bundleLocation, options.resourcesFolder),
      application(queue, effects),
      alerts(queue, effects),
      workspace(effects),
      keychain(options.stateFolder),
      loginItems(queue, effects) {
  extension.onSessionStatus = [this](ConnectionStatus status) { effects.tunnel(status); };
  if (options.automatic) {
    activator.automaticAnswer = SimExtensionActivator::AutomaticAnswer::Complete;
    alerts.dismissAtOnce = true;
  }
}

void SimPlatform::dropTunnels() {
  // A configuration without a session gets one here; it starts disconnected, so dropping it
  // changes nothing.
  for (const auto& manager : managers.saved()) managers.session(manager.identifier)->drop();
}

}  // namespace keln::host
