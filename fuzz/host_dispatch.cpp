// The core's requests through the host: its reader, the dispatch of each method and the reading
// of its params, on the simulated system and the virtual clock (two seconds pass after them).
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/app_delegate.h"
#include "host/platform/sim/sim_app_platform.h"
#include "host/runtime/virtual_clock.h"
#include "tests/host/app/fake_core.h"

namespace {

using namespace keln::host;

// A bundle's resources folder holding a keln-core file, for the whole run.
const std::filesystem::path& resources() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-fuzz-XXXXXX").string();
    const std::filesystem::path path = ::mkdtemp(pattern.data());
    std::ofstream(path / "keln-core") << "#!/bin/sh\n";
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VirtualClock clock;
  MainQueue queue{clock};
  SimPlatform sim{queue, {.resourcesFolder = resources()}};
  FakeCoreLauncher launcher;
  AppDelegate app{queue, simAppPlatform(sim, launcher), {.websiteHosts = {"keln.net", "www.keln.net"}}};
  sim.application.launch(app);
  runUntilIdle(queue);
  launcher.output(std::string_view(reinterpret_cast<const char*>(data), size));
  runFor(queue, clock, std::chrono::seconds(2));
  return 0;
}
