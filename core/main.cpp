// keln-core: started by the host with "--native-stdio" (the Linux edition adds "--edition linux");
// talks to it over JSON lines on standard input and output and serves the page on loopback until
// the host goes away.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/identifiers.h"
#include "core/account/mac_client.h"
#include "core/app/app.h"
#include "core/bridge/bridge.h"
#include "core/bridge/edition.h"
#include "core/bridge/native.h"
#include "core/i18n/i18n.h"
#include "core/ui/server.h"
#include "keln/build_settings.h"

namespace {

constexpr int wrongCommandLine = 2;

std::optional<keln::bridge::Edition> editionOfCommandLine(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return keln::bridge::editionOfCommandLine(arguments);
}

// Every page connection takes a descriptor, and some systems start a process with as few as 256.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The page's requests in progress are cut off and waited for, so none outlives the application
// it works on; then the application closes. A handler that would not end leaves nothing to tear
// down safely, so the process ends as it would have.
void shutDown(keln::ui::Server& server, keln::App& app) {
  if (!server.HTTP->close()) std::_Exit(0);
  app.Close();
}

// The account client over the host's store, with a fresh device identifier candidate that
// the persisted record overrides when it has one.
keln::Result<std::unique_ptr<keln::Client>> buildClient(keln::Store& store) {
  auto candidate = keln::DeviceID();
  if (!candidate) return errorOf(candidate);
  return keln::NewMacClient(store, keln::serviceDeviceId(*candidate));
}

int run(keln::bridge::Edition edition) {
  // Standard output belongs to the bridge; a host that has gone must not kill us on write.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  keln::bridge::Bridge bridge({});
  auto languages = keln::bridge::requestLanguages(bridge);
  if (!languages) return 0;

  keln::bridge::BridgeStore store(bridge);
  auto client = buildClient(store);
  if (!client) {
    // The host decides what to tell the user; it answers, and then we are done.
    [[maybe_unused]] auto answered = keln::bridge::reportFatal(bridge);
    return 0;
  }
  keln::bridge::Native native(bridge, std::move(*languages));
  keln::AppOptions options;
  options.websiteOrigin = std::string(keln::build::websiteOrigin);
  options.journal.tick = std::chrono::milliseconds(keln::build::journalTickMilliseconds);
  auto app = keln::NewApp(**client, native, std::move(options));

  auto server = keln::ui::Start(*app, {std::string(keln::build::websiteOrigin), nullptr, edition});
  if (!server) {
    [[maybe_unused]] auto answered = keln::bridge::reportFatal(bridge);
    app->Close();
    return 0;
  }
  if (!keln::bridge::announceReady(bridge, server->URL)) {
    shutDown(*server, *app);
    return 0;
  }
  // The language data takes longer to read than the whole start up to "ready", and nothing
  // before "ready" needs it: it is read now, while the host loads the page, and a page request
  // that needs a text waits for it. Without it nothing could be shown.
  if (!keln::i18n::loadCatalogs()) {
    shutDown(*server, *app);
    return 0;
  }
  app->Start();
  bridge.closed().wait();
  shutDown(*server, *app);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto edition = editionOfCommandLine(argc, argv);
  if (!edition) return wrongCommandLine;
  return run(*edition);
}
