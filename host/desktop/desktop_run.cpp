/*
 * Puts the Linux desktop, the tunnel's VPN and the delegate on one main queue, then launches the
 * application with that delegate and returns its exit status.
 */
#include "host/desktop/desktop_run.h"

#include "host/platform/linux/linux_app_platform.h"

namespace keln::host {

DesktopApp::DesktopApp(const DesktopSettings& settings)
    : queue_(clock_),
      desktop_(queue_, settings.bundle, settings.autostartFolder, settings.applicationsFolder),
      tunnel_(queue_, TunneldOptions{.socket = settings.tunnelSocket}) {
  const VPN::Platform vpn{tunnel_.activator, tunnel_.managers, desktop_.bundle, desktop_.log};
  delegate_ =
      std::make_unique<AppDelegate>(queue_, linuxAppPlatform(desktop_, launcher_, vpn),
                                    AppDelegate::Options{.websiteHosts = settings.websiteHosts, .edition = edition});
}

// Members go in reverse order of declaration, so the delegate is destroyed first, while the
// launcher, tunnel, desktop and queue it refers to still exist.
DesktopApp::~DesktopApp() = default;

int DesktopApp::run() {
  desktop_.application.launch(*delegate_);
  return desktop_.application.run();
}

}  // namespace keln::host
