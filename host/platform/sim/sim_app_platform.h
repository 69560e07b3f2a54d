#pragma once

#include "host/app_delegate.h"
#include "host/core_process.h"
#include "host/platform/sim/sim_platform.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// The simulated system's facilities as the VPN takes them.
VPN::Platform simVpnPlatform(SimPlatform& sim);

// The simulated system's facilities as the application takes them, with the core started by
// `launcher`; the VPN's are the simulation's own unless given.
AppDelegate::Platform simAppPlatform(SimPlatform& sim, CoreLauncher& launcher);
AppDelegate::Platform simAppPlatform(SimPlatform& sim, CoreLauncher& launcher, VPN::Platform vpn);

}  // namespace keln::host
