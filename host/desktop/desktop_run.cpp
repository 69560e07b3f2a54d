/*
 * Wires the Linux desktop, the tunnel backend and the core launcher to one AppDelegate, with a
 * single main queue shared by the desktop, the tunnel and the delegate. The constructor only
 * builds these parts; run() hands the delegate to the application and then stays in its loop.
 */
#include "host/desktop/desktop_run.h"

#include <unistd.h>

#include <cerrno>

#include "host/platform/linux/linux_app_platform.h"

namespace keln::host {
namespace {

// One write may take only part of the line, so the loop sends the remainder and retries after a
// signal; any other failure drops the rest.
void writeLine(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

DesktopApp::DesktopApp(const DesktopSettings& settings)
    : queue_(clock_),
      desktop_(queue_, settings.bundle, settings.autostartFolder),
      simulation_(
          queue_,
          {.stateFolder = settings.stateFolder, .resourcesFolder = settings.bundle.resources, .automatic = true}),
      tunnel_(queue_, simulation_, settings.tunnelSocket) {
  // The tunnel's changes, for whoever runs Keln from a terminal.
  simulation_.effects.sink = [](const std::string& effect) {
    if (effect.find("\"effect\":\"tunnel\"") != std::string::npos) writeLine(effect);
  };
  // Declared last in the class, so it is destroyed before the platform objects it refers to.
  delegate_ =
      std::make_unique<AppDelegate>(queue_, linuxAppPlatform(desktop_, launcher_, tunnel_.platform()),
                                    AppDelegate::Options{.websiteHosts = settings.websiteHosts, .edition = edition});
}

DesktopApp::~DesktopApp() = default;

int DesktopApp::run() {
  desktop_.application.launch(*delegate_);
  return desktop_.application.run();
}

}  // namespace keln::host
