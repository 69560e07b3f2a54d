#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app_delegate.h"
#include "host/platform/sim/sim_app_platform.h"
#include "host/runtime/virtual_clock.h"
#include "tests/host/app/app_delegate_peer.h"
#include "tests/host/app/fake_core.h"

namespace keln::host {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline constexpr std::string_view genericText = "macOS could not complete the VPN operation. Please try again.";
inline constexpr std::string_view keychainText =
    "Could not access macOS Keychain. Unlock your login keychain and try again.";
inline constexpr std::string_view stoppedText = "The Keln background process stopped. Reopen Keln to continue.";

// A bundle's resources folder holding a keln-core file.
struct ResourcesFolder {
  ResourcesFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-app-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    std::ofstream(path / "keln-core") << "#!/bin/sh\n";
  }
  ~ResourcesFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// The host on the simulated system and the virtual clock, with a fake core. Launched by SetUp.
struct AppFixture : ::testing::Test {
  explicit AppFixture(Edition edition = Edition::Mac)
      : app{queue, simAppPlatform(sim, launcher), {.websiteHosts = {"keln.net", "www.keln.net"}, .edition = edition}} {}

  ResourcesFolder resources;
  VirtualClock clock;
  MainQueue queue{clock};
  SimPlatform sim{queue, {.resourcesFolder = resources.path}};
  FakeCoreLauncher launcher;
  AppDelegate app;
  AppDelegatePeer state{app};

  void SetUp() override {
    sim.application.launch(app);
    runUntilIdle(queue);
  }

  void run(Clock::Duration span) { runFor(queue, clock, span); }

  // The core writes a request; the host handles what it can without waiting.
  void send(const Json& request) { sendLine(request.dump()); }
  void sendLine(std::string_view line) {
    launcher.output(std::string(line) + "\n");
    runUntilIdle(queue);
  }

  // Everything the host wrote to the core, one decoded answer per write.
  std::vector<Json> replies() const {
    std::vector<Json> decoded;
    for (const auto& line : launcher.record->written) {
      EXPECT_TRUE(line.ends_with('\n')) << line;
      decoded.push_back(Json::parse(line));
    }
    return decoded;
  }

  // Sends one request and returns its answer, letting up to `within` of virtual time pass.
  Json call(std::string method, Json params = nullptr, Clock::Duration within = 0s) {
    const auto before = launcher.record->written.size();
    send({{"id", ++lastId}, {"method", std::move(method)}, {"params", std::move(params)}});
    for (auto waited = 0ms; launcher.record->written.size() == before && waited < within; waited += 10ms) run(10ms);
    EXPECT_EQ(launcher.record->written.size(), before + 1) << "no single answer";
    if (launcher.record->written.size() != before + 1) return nullptr;
    auto answer = Json::parse(launcher.record->written.back());
    EXPECT_EQ(answer["id"], lastId);
    return answer;
  }

  // Answers the newest activation request as the system would once the extension is in place.
  void completeActivation() {
    ASSERT_FALSE(sim.activator.submitted().empty());
    sim.activator.finish(sim.activator.submitted().back(), ActivationResult::Completed);
    runUntilIdle(queue);
  }

  SimWindow& window() { return *sim.application.window(); }

  std::uint64_t lastId = 0;
};

}  // namespace keln::host
