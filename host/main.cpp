// Keln, the host application. This build has no desktop backend of its own yet: it runs on the
// simulated system, headless, with the real keln-core (see the README).
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "keln/build_settings.h"
#include "platform/linux/executable_bundle.h"
#include "simulate/simulation.h"

namespace {

constexpr int wrongCommandLine = 2;
constexpr int cannotStart = 1;

}  // namespace

int main(int argc, char** argv) {
  // A core that has gone must not end the host when an answer is written to it.
  std::signal(SIGPIPE, SIG_IGN);

  // --tunnel SOCKET: the real tunnel of keln-tunneld under the simulated desktop.
  const bool withTunnel = argc == 5 && std::string_view(argv[3]) == "--tunnel" && argv[4][0] != '\0';
  if ((argc != 3 && !withTunnel) || std::string_view(argv[1]) != "--simulate") {
    std::fputs("usage: Keln --simulate DIR [--tunnel SOCKET]\n", stderr);
    return wrongCommandLine;
  }
  const std::filesystem::path stateFolder = argv[2];
  std::error_code error;
  std::filesystem::create_directories(stateFolder, error);
  if (error) {
    std::fprintf(stderr, "Keln: cannot use %s: %s\n", argv[2], error.message().c_str());
    return cannotStart;
  }
  const auto bundle = keln::host::runningBundle();
  if (!bundle) {
    std::fputs("Keln: cannot find its own executable\n", stderr);
    return cannotStart;
  }
  return keln::host::runSimulation({
      .stateFolder = stateFolder,
      .resourcesFolder = bundle->resources,
      .websiteHosts = {std::string(keln::build::websiteHosts[0]), std::string(keln::build::websiteHosts[1])},
      .tunnelSocket = withTunnel ? std::optional<std::filesystem::path>(argv[4]) : std::nullopt,
  });
}
