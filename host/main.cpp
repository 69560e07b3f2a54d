// Keln, the host application: on the Linux desktop, or (--simulate) headless on the simulated
// system with the real keln-core (see the README).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/desktop/desktop_run.h"
#include "host/platform/linux/executable_bundle.h"
#include "host/simulate/simulation.h"
#include "keln/build_settings.h"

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

struct CommandLine {
  std::optional<std::filesystem::path> simulationFolder;  // --simulate DIR: the simulated desktop
  std::optional<std::filesystem::path> tunnelSocket;      // --tunnel SOCKET: keln-tunneld elsewhere than usual
};

// Each option at most once, each with a value that is not empty.
std::optional<CommandLine> readCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    std::optional<std::filesystem::path>* slot = nullptr;
    if (name == "--simulate") slot = &line.simulationFolder;
    if (name == "--tunnel") slot = &line.tunnelSocket;
    if (!slot || *slot || i + 1 >= argc || argv[i + 1][0] == '\0') return std::nullopt;
    *slot = std::filesystem::path(argv[i + 1]);
  }
  return line;
}

int runDesktop(const keln::host::BundleFolders& bundle, const std::optional<std::filesystem::path>& tunnelSocket) {
  const auto autostart = keln::host::userAutostartFolder();
  if (!autostart) {
    std::fputs("Keln: neither XDG_CONFIG_HOME nor HOME is set\n", stderr);
    return cannotStart;
  }
  keln::host::DesktopSettings settings{
      .bundle = bundle,
      .autostartFolder = *autostart,
      .websiteHosts = websiteHosts(),
      .applicationsFolder = std::filesystem::path(keln::build::applicationsFolder),
  };
  if (tunnelSocket) settings.tunnelSocket = *tunnelSocket;
  keln::host::DesktopApp app(settings);
  return app.run();
}

}  // namespace

int main(int argc, char** argv) {
  // A core that has gone must not end the host when an answer is written to it.
  std::signal(SIGPIPE, SIG_IGN);

  const auto options = readCommandLine(argc, argv);
  if (!options) {
    std::fputs("usage: Keln [--simulate DIR] [--tunnel SOCKET]\n", stderr);
    return wrongCommandLine;
  }
  const auto bundle = keln::host::runningBundle();
  if (!bundle) {
    std::fputs("Keln: cannot find its own executable\n", stderr);
    return cannotStart;
  }
  if (!options->simulationFolder) return runDesktop(*bundle, options->tunnelSocket);
  const auto& stateFolder = *options->simulationFolder;
  if (!makeFolder(stateFolder)) return cannotStart;
  return keln::host::runSimulation({
      .stateFolder = stateFolder,
      .resourcesFolder = bundle->resources,
      .websiteHosts = websiteHosts(),
      .tunnelSocket = options->tunnelSocket,
  });
}
