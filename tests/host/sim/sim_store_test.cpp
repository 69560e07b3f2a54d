/*
 * Tests the simulated store of tunnel configurations, and the bundle's resource lookup, against
 * real files in a temporary folder. A SimRun stands for one launch: it builds a whole platform
 * over the folder, and its helpers turn the store's callbacks into return values by draining the
 * queue. Two runs over one folder show what persists between launches. Tests of delays and
 * scripted failures use a platform without a folder and drive the clock themselves.
 */
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "host/platform/sim/sim_platform.h"
#include "host/runtime/virtual_clock.h"
#include "host/vpn/tunnel_configuration.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

// A folder of its own for each test, removed afterwards.
struct StateFolder {
  StateFolder() {
    std::random_device random;
    // Two random numbers in the name keep test processes that run side by side out of each other's
    // folders.
    path = std::filesystem::temp_directory_path() /
           ("keln-sim-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~StateFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// One run of a simulated system over the same folder.
struct SimRun {
  explicit SimRun(const std::filesystem::path& folder) : sim(queue, optionsFor(folder)) {}

  static SimOptions optionsFor(const std::filesystem::path& folder) {
    SimOptions options;
    options.stateFolder = folder;
    return options;
  }

  // The callback writes to a local variable, so it has to run before this returns; draining the
  // queue sees to that. If it never ran, the caller gets a "no completion" error and not an empty
  // success.
  SystemResult<std::vector<TunnelManager>> loadAll() {
    std::optional<SystemResult<std::vector<TunnelManager>>> loaded;
    sim.managers.loadAll([&](auto result) { loaded = std::move(result); });
    runUntilIdle(queue);
    return loaded.value_or(std::unexpected(SystemError{"test", 0, "no completion"}));
  }

  SystemResult<TunnelManager> save(TunnelManager manager) {
    std::optional<SystemResult<TunnelManager>> saved;
    sim.managers.save(std::move(manager), [&](auto result) { saved = std::move(result); });
    runUntilIdle(queue);
    return saved.value_or(std::unexpected(SystemError{"test", 0, "no completion"}));
  }

  VirtualClock clock;
  MainQueue queue{clock};
  // Declared last because it is built on the queue, which in turn is built on the clock; members
  // are initialised in the order of declaration.
  SimPlatform sim;
};

TunnelManager ours(std::string location) {
  TunnelManager manager;
  configure(manager, extensionProtocol(location, false));
  return manager;
}

TEST(SimStore, SavedConfigurationsAreFoundByALaterRun) {
  StateFolder folder;
  std::string first;
  {
    SimRun run(folder.path);
    auto saved = run.save(ours("de"));
    ASSERT_TRUE(saved);
    first = saved->identifier;
    // The copy keeps the identifier the store assigned, so saving it changes the existing entry.
    // That is why the later run finds one configuration and not two.
    auto renamed = *saved;
    renamed.protocolConfiguration->providerConfiguration["location"] = "fr";
    ASSERT_TRUE(run.save(renamed));
  }
  SimRun later(folder.path);
  const auto loaded = later.loadAll();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].identifier, first);
  EXPECT_EQ((*loaded)[0].protocolConfiguration->providerConfiguration["location"], "fr");
  EXPECT_EQ(*loaded, later.sim.managers.saved());

  const auto next = later.save(ours("se"));
  ASSERT_TRUE(next);
  // A later run must not hand out an identifier that a stored configuration already has.
  EXPECT_NE(next->identifier, first);
}

TEST(SimStore, AnUnreadableFileIsReportedAndNeverOverwritten) {
  StateFolder folder;
  const auto file = folder.path / SimTunnelManagerStore::fileName;
  // This is valid JSON with the wrong shape: the identifier is a number. Parsing alone would
  // accept it, so the store has to check types too.
  std::ofstream(file) << "{\"managers\": [{\"identifier\": 1}]}";
  SimRun run(folder.path);
  EXPECT_FALSE(run.loadAll());
  // Saving must fail as well, since writing would replace content the store could not read.
  EXPECT_FALSE(run.save(ours("de")));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"managers\": [{\"identifier\": 1}]}");
}

TEST(SimStore, CompletionsArriveOnTheQueueAfterTheScriptedDelay) {
  VirtualClock clock;
  MainQueue queue(clock);
  SimPlatform sim(queue);
  sim.managers.script.completionDelay = 300ms;
  std::optional<SystemResult<TunnelManager>> saved;
  sim.managers.save(ours("de"), [&](auto result) { saved = std::move(result); });
  EXPECT_FALSE(saved);
  // One millisecond short of the delay nothing has happened; the last millisecond brings the
  // completion, exactly at 300.
  runFor(queue, clock, 299ms);
  EXPECT_FALSE(saved);
  EXPECT_TRUE(sim.managers.saved().empty());  // takes effect with its completion
  runFor(queue, clock, 1ms);
  ASSERT_TRUE(saved);
  EXPECT_EQ(sim.managers.saved().size(), 1u);
}

TEST(SimStore, ScriptedFailuresAndReloadOfARemovedConfiguration) {
  VirtualClock clock;
  MainQueue queue(clock);
  SimPlatform sim(queue);
  const SystemError error{"sim", 7, "scripted"};
  sim.managers.script.loadFailure = error;
  std::optional<SystemResult<std::vector<TunnelManager>>> loaded;
  sim.managers.loadAll([&](auto result) { loaded = std::move(result); });
  runUntilIdle(queue);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::unexpected(error));

  std::optional<SystemResult<TunnelManager>> reloaded;
  auto never = ours("de");
  never.identifier = "404";
  sim.managers.reload(never, [&](auto result) { reloaded = std::move(result); });
  runUntilIdle(queue);
  // Two layers are checked: the outer optional says that the completion ran, the inner result that
  // the reload failed.
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(*reloaded);
}

TEST(SimBundle, ResourcesAreFilesOfTheFolderOnly) {
  StateFolder folder;
  std::ofstream(folder.path / "keln-core") << "#!/bin/sh\n";
  std::filesystem::create_directories(folder.path / "sub");
  SimBundle bundle("/Applications/Keln.app", folder.path);
  EXPECT_EQ(bundle.resource("keln-core"), folder.path / "keln-core");
  EXPECT_FALSE(bundle.resource("missing"));
  // A directory is not a resource, even though the name exists in the folder.
  EXPECT_FALSE(bundle.resource("sub"));
  EXPECT_FALSE(bundle.resource("../keln-core"));
  EXPECT_FALSE(bundle.resource(""));
}

}  // namespace
}  // namespace keln::host
