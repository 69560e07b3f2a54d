/*
 * Gathers the parts of one SimPlatform into the structures that the VPN and the application
 * delegate take. The overload without a VPN supplies the simulated one and hands over to the
 * other, which fills in the fields.
 */
#include "host/platform/sim/sim_app_platform.h"

namespace keln::host {

VPN::Platform simVpnPlatform(SimPlatform& sim) {
  return {.activator = sim.activator, .managers = sim.managers, .bundle = sim.bundle, .log = sim.log};
}

AppDelegate::Platform simAppPlatform(SimPlatform& sim, CoreLauncher& launcher) {
  return simAppPlatform(sim, launcher, simVpnPlatform(sim));
}

AppDelegate::Platform simAppPlatform(SimPlatform& sim, CoreLauncher& launcher, VPN::Platform vpn) {
  return {
      .application = sim.application,
      .alerts = sim.alerts,
      .workspace = sim.workspace,
      .languages = sim.languages,
      .keychain = sim.keychain,
      .loginItems = sim.loginItems,
      .bundle = sim.bundle,
      .launcher = launcher,
      .vpn = vpn,
  };
}

}  // namespace keln::host
