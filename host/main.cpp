// Keln, the host application: on the Linux desktop, or (--simulate) headless on the simulated
// system with the real keln-core (see the README).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/desktop_run.h"
#include "keln/build_settings.h"
#include "platform/linux/executable_bundle.h"
#include "simulate/simulation.h"

namespace {

constexpr int wrongCommandLine = 2;
constexpr int cannotStart = 1;

std::array<std::string, 2> websiteHosts() {
  return {std::string(keln::build::websiteHosts[0]), std::string(keln::build::websiteHosts[1])};
}

bool makeFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) std::fprintf(stderr, "Keln: cannot use %s: %s\n", folder.c_str(), error.message().c_str());
  return !error;
}

// $XDG_STATE_HOME/keln, or ~/.local/state/keln.
std::optional<std::filesystem::path> desktopStateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return std::filesystem::path(state) / "keln";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "state" / "keln";
  return std::nullopt;
}

int runDesktop(const keln::host::BundleFolders& bundle) {
  const auto state = desktopStateFolder();
  const auto autostart = keln::host::userAutostartFolder();
  if (!state || !autostart) {
    std::fputs("Keln: neither XDG_STATE_HOME nor HOME is set\n", stderr);
    return cannotStart;
  }
  if (!makeFolder(*state)) return cannotStart;
  keln::host::DesktopApp app({
      .bundle = bundle,
      .stateFolder = *state,
      .autostartFolder = *autostart,
      .websiteHosts = websiteHosts(),
  });
  return app.run();
}

}  // namespace

int main(int argc, char** argv) {
  // A core that has gone must not end the host when an answer is written to it.
  std::signal(SIGPIPE, SIG_IGN);

  const bool simulate = argc == 3 && std::string_view(argv[1]) == "--simulate";
  if (argc != 1 && !simulate) {
    std::fputs("usage: Keln [--simulate DIR]\n", stderr);
    return wrongCommandLine;
  }
  const auto bundle = keln::host::runningBundle();
  if (!bundle) {
    std::fputs("Keln: cannot find its own executable\n", stderr);
    return cannotStart;
  }
  if (!simulate) return runDesktop(*bundle);
  const std::filesystem::path stateFolder = argv[2];
  if (!makeFolder(stateFolder)) return cannotStart;
  return keln::host::runSimulation({
      .stateFolder = stateFolder,
      .resourcesFolder = bundle->resources,
      .websiteHosts = websiteHosts(),
  });
}
