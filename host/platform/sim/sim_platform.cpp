#include "platform/sim/sim_platform.h"

namespace keln::host {

SimPlatform::SimPlatform(MainQueue& queue, SimOptions options)
    : extension(queue),
      activator(queue, extension),
      managers(queue, extension, options.stateFolder),
      bundle(options.bundleLocation, options.resourcesFolder) {
  if (options.automatic) activator.automaticAnswer = SimExtensionActivator::AutomaticAnswer::complete;
}

void SimPlatform::dropTunnels() {
  for (const auto& manager : managers.saved()) managers.session(manager.identifier)->drop();
}

}  // namespace keln::host
