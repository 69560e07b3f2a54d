// keln-core: started by the host with "--native-stdio"; talks to it over JSON lines on
// standard input and output and serves the page on loopback until the host goes away.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "account/desktop.h"
#include "app/initial_controller.h"
#include "bridge/bridge.h"
#include "bridge/native.h"
#include "i18n/i18n.h"
#include "keln/build_settings.h"
#include "ui/server.h"

namespace {

constexpr int wrongCommandLine = 2;

bool validCommandLine(int argc, char** argv) { return argc == 2 && std::string_view(argv[1]) == "--native-stdio"; }

keln::State initialState(const std::vector<std::string>& systemLanguages) {
  const auto desktop = keln::macDesktop();
  keln::State state;
  state.Platform = desktop.Platform;
  state.Version = desktop.Version;
  state.Language = keln::i18n::Resolve(state.Preferences.Language, systemLanguages);
  return state;
}

int run() {
  // Standard output belongs to the bridge; a host that has gone must not kill us on write.
  std::signal(SIGPIPE, SIG_IGN);
  keln::bridge::Bridge bridge({});
  auto languages = keln::bridge::requestLanguages(bridge);
  if (!languages) return 0;

  keln::InitialController controller(initialState(*languages));
  keln::bridge::Native native(bridge, std::move(*languages));

  auto server = keln::ui::Start(controller, {std::string(keln::build::websiteOrigin), nullptr});
  if (!server) {
    [[maybe_unused]] auto answered = bridge.call("fatal");
    return 0;
  }
  if (!bridge.call("ready", {{"url", server->URL}})) {
    server->HTTP->close();
    return 0;
  }
  bridge.closed().wait();
  server->HTTP->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!validCommandLine(argc, argv)) return wrongCommandLine;
  // The language data is part of the program; without it nothing could be shown.
  if (!keln::i18n::loadCatalogs()) return 0;
  return run();
}
