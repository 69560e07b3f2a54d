#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/app_delegate.h"
#include "host/platform/linux/linux_desktop.h"
#include "host/platform/sim/sim_platform.h"
#include "host/posix_core_launcher.h"
#include "host/runtime/clock.h"
#include "host/simulate/tunnel_backend.h"

namespace keln::host {

struct DesktopSettings {
  // The bundle the program runs from: its resources hold keln-core and the icon.
  BundleFolders bundle;
  // Where the simulated tunnel keeps its saved configurations across runs.
  std::filesystem::path stateFolder;
  // Where the login item goes (the user's autostart folder).
  std::filesystem::path autostartFolder;
  std::array<std::string, 2> websiteHosts;
  // Set: the real tunnel of keln-tunneld at this socket instead of the simulated one.
  std::optional<std::filesystem::path> tunnelSocket{};
};

// Keln on the Linux desktop: the real window, web view, menus, status item, alerts, secret store
// and login item, with the real core. The tunnel is keln-tunneld's when a socket is given, else
// the simulated one.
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
  SimPlatform simulation_;  // the simulated tunnel, its bundle and log
  TunnelBackend tunnel_;
  PosixCoreLauncher launcher_{{.arguments = coreArguments(edition)}};
  std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace keln::host
