/*
 * Collects references to the desktop's members and the caller's facilities in one
 * AppDelegate::Platform; the designated initialisers have to follow the order in which its fields
 * are declared.
 */
#include "host/platform/linux/linux_app_platform.h"

namespace keln::host {

AppDelegate::Platform linuxAppPlatform(LinuxDesktop& desktop, CoreLauncher& launcher, VPN::Platform vpn) {
  return {
      .application = desktop.application,
      .alerts = desktop.alerts,
      .workspace = desktop.workspace,
      .languages = desktop.languages,
      .keychain = desktop.keychain,
      .loginItems = desktop.loginItems,
      .bundle = desktop.bundle,
      .launcher = launcher,
      .vpn = vpn,
  };
}

}  // namespace keln::host
