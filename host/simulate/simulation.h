#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/platform/sim/sim_platform.h"

namespace keln::host {

struct SimulationSettings {
  // The simulated keychain and saved tunnel configurations, kept across runs.
  std::filesystem::path stateFolder;
  // Where keln-core is: the resources of the bundle this program runs from.
  std::filesystem::path resourcesFolder;
  std::array<std::string, 2> websiteHosts;
  // The real tunnel: keln-tunneld's socket. None: the simulated extension.
  std::optional<std::filesystem::path> tunnelSocket;
};

// `Keln --simulate DIR`: the host on the simulated system, with the real core and no display.
// Every user-visible effect goes to standard error as one JSON line; the user's events come as
// lines on standard input (close, reopen, open-keln, about, quit, drop), and the end of that
// input asks the application to quit. With a tunnel socket the VPN is the real one of
// keln-tunneld, its states reported as the simulated extension's are. Returns the exit status, 0 once the application
// has terminated.
int runSimulation(const SimulationSettings& settings);

// Does what the user's event names on the simulated system; false when it names nothing known.
bool performUserEvent(SimPlatform& sim, std::string_view event);

}  // namespace keln::host
