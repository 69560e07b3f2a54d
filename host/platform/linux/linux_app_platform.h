#pragma once

#include "host/app_delegate.h"
#include "host/core_process.h"
#include "host/platform/linux/linux_desktop.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// The Linux desktop's facilities as the application takes them, with the core started by
// `launcher` and the VPN's facilities given (the desktop has none of its own).
AppDelegate::Platform linuxAppPlatform(LinuxDesktop& desktop, CoreLauncher& launcher, VPN::Platform vpn);

}  // namespace keln::host
