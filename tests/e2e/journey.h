#pragma once

// keln-core built for the development world, keln-dev-service playing the backend, the identity
// service and the website, and a host double on the core's pipes; driven only through the
// page's routes, as a user would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/e2e/dev_service.h"
#include "tests/e2e/host_double.h"
#include "tests/support/eventually.h"
#include "tests/support/ui_page.h"

namespace keln::testing {

inline constexpr std::string_view demoEmail = "demo@keln.test";
inline constexpr std::string_view demoPassword = "keln-demo-pass";

struct Outcome {
  int status = 0;
  nlohmann::json body;
};

// A fresh keln-dev-service and a keln-core speaking Ukrainian, started signed out.
class Journey : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    auto started = DevService::start();
    ASSERT_TRUE(started) << started.error().text;
    service = std::move(*started);
    launchCore("");
  }

  void TearDown() override { stopCore(); }

  void launchCore(const std::string& storedBlob) {
    core = std::make_unique<ScriptedHost>();
    page = UiPage::fromUrl(core->startUp(json::array({"uk-UA"}), storedBlob));
    host = std::make_unique<HostDouble>(*core, storedBlob);
    ASSERT_FALSE(page.address.empty());
  }

  void stopCore() {
    if (!core) return;
    core->closeInput();
    EXPECT_EQ(core->waitExit(), 0);
    host.reset();
    core.reset();
  }

  Outcome act(const std::string& name, const json& params = json::object()) {
    auto response = page.action(name, params);
    EXPECT_TRUE(response) << name << ": " << response.error().text;
    if (!response) return {};
    return {response->status, json::parse(response->body, nullptr, false)};
  }

  // Polls the state until `ready` holds; the last state read either way.
  json waitState(const std::function<bool(const json&)>& ready, std::chrono::milliseconds timeout = patience) {
    return page.waitState(ready, timeout);
  }

  // The refresh action, once any refresh the core started by itself has finished.
  Outcome refresh() {
    Outcome outcome;
    eventually([&] {
      outcome = act("refresh");
      return outcome.body.value("error", "") != "Дочекайтеся завершення поточної дії.";
    });
    return outcome;
  }

  void signIn(std::string_view email = demoEmail, std::string_view password = demoPassword) {
    const auto signedIn = act("login", {{"email", email}, {"password", password}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    ASSERT_EQ(page.state()["authenticated"], true);
  }

  void connectTo(const std::string& location) {
    ASSERT_EQ(act("settings", {{"location", location}}).status, 200);
    const auto connected = act("connect");
    ASSERT_EQ(connected.status, 200) << connected.body;
    const auto state = waitState([](const json& s) { return s["status"] == "connected"; });
    ASSERT_EQ(state["status"], "connected") << state.dump();
    // Reaching "connected" makes the core refresh the account; let that one pass first, so
    // the refreshes a test starts next are the only ones.
    ASSERT_EQ(refresh().status, 200);
  }

  std::string deviceId() const { return json::parse(host->savedBlob())["deviceId"].get<std::string>(); }

  std::unique_ptr<DevService> service;
  std::unique_ptr<ScriptedHost> core;
  std::unique_ptr<HostDouble> host;
  UiPage page;
};

}  // namespace keln::testing
