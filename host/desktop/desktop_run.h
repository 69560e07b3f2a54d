#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "host/app_delegate.h"
#include "host/platform/linux/linux_desktop.h"
#include "host/platform/tunneld/tunneld_vpn.h"
#include "host/posix_core_launcher.h"
#include "host/runtime/clock.h"

namespace keln::host {

struct DesktopSettings {
  // The bundle the program runs from: its resources hold keln-core and the icon.
  BundleFolders bundle;
  // Where the login item goes (the user's autostart folder).
  std::filesystem::path autostartFolder;
  std::array<std::string, 2> websiteHosts;
  // keln-tunneld's socket: the VPN.
  std::filesystem::path tunnelSocket = TunneldOptions{}.socket;
  // Where Keln.app must be for the VPN to be used: the package's folder.
  std::filesystem::path applicationsFolder = linuxApplicationsFolder;
};

// Keln on the Linux desktop, every facility real: the window, web view, menus, status item,
// alerts, secret store, login item, system journal and the real core, and the VPN of
// keln-tunneld.
class DesktopApp {
 public:
  explicit DesktopApp(const DesktopSettings& settings);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs until the application has terminated; the exit status.
  int run();

  MainQueue& queue() { return queue_; }
  LinuxDesktop& desktop() { return desktop_; }
  AppDelegate& delegate() { return *delegate_; }

 private:
  // Keln on the desktop speaks of Linux: the host's texts and the core's page follow from this.
  static constexpr Edition edition = Edition::Linux;

  RealClock clock_;
  MainQueue queue_;
  LinuxDesktop desktop_;
  TunneldVpn tunnel_;
  PosixCoreLauncher launcher_{{.arguments = coreArguments(edition)}};
  std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace keln::host
