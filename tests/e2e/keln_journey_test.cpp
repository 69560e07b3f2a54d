// Keln itself, `Keln --simulate` from the development bundle, with the real keln-core and
// keln-dev-service: the user signs in and connects through the page's routes, the tunnel drops
// and comes back, the host's menu quits, and the next run finds the session.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <csignal>
#include <functional>
#include <thread>

#include "dev_service.h"
#include "support/keln_run.h"
#include "support/ui_page.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string program = KELN_DEV_BUNDLE "/Contents/MacOS/Keln";

class KelnJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-journey-XXXXXX").string();
    state = ::mkdtemp(pattern.data());
    auto started = DevService::start();
    ASSERT_TRUE(started) << started.error().text;
    service = std::move(*started);
  }

  void TearDown() override {
    keln.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
  }

  // Starts Keln and waits for the core's page.
  void launch() {
    auto run = KelnRun::start(program, state);
    ASSERT_TRUE(run) << run.error().text;
    keln = std::move(*run);
    const auto loaded = keln->waitFor("load");
    ASSERT_TRUE(loaded) << json(keln->effects()).dump();
    page = UiPage::fromUrl((*loaded)["url"]);
    ASSERT_FALSE(page.address.empty()) << *loaded;
  }

  int act(const std::string& name, const json& params = json::object()) {
    const auto response = page.action(name, params);
    EXPECT_TRUE(response) << name;
    EXPECT_EQ(response ? response->status : 0, 200) << name << ": " << (response ? response->body : "");
    return response ? response->status : 0;
  }

  // Polls the page's state until `ready` holds; the last state read either way.
  json waitState(const std::function<bool(const json&)>& ready, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json current = page.state();
    while (!ready(current) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      current = page.state();
    }
    return current;
  }

  // Where in the effects the tunnel reached `status`, from `from` on.
  std::optional<std::size_t> tunnelReached(std::string_view status, std::size_t from = 0) {
    const auto found = keln->waitFor(
        [status](const json& effect) { return isEffect(effect, "tunnel") && effect["status"] == status; }, from);
    if (!found) return std::nullopt;
    const auto effects = keln->effects();
    for (auto i = from; i < effects.size(); ++i) {
      if (effects[i] == *found) return i;
    }
    return std::nullopt;
  }

  std::filesystem::path state;
  std::unique_ptr<DevService> service;
  std::unique_ptr<KelnRun> keln;
  UiPage page;
};

TEST_F(KelnJourney, SignInConnectRecoverQuitAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_EQ(act("login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}), 200);
  ASSERT_EQ(page.state()["authenticated"], true);

  // Connect: the host activates the extension, saves the configuration and starts the tunnel.
  ASSERT_EQ(act("settings", {{"location", "nl-ams"}}), 200);
  ASSERT_EQ(act("connect"), 200);
  auto current = waitState([](const json& s) { return s["status"] == "connected" && s["tunnel"]["rx"] > 0; });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  EXPECT_EQ(current["tunnel"]["location"], "nl-ams");
  EXPECT_GT(current["tunnel"]["rx"].get<std::uint64_t>(), 0u);
  const auto firstStart = current["tunnel"]["started"];

  // The tunnel drops by itself; the host starts it again at the core's next status poll.
  const auto beforeDrop = keln->count();
  ASSERT_TRUE(keln->event("drop"));
  const auto dropped = tunnelReached("disconnected", beforeDrop);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(tunnelReached("connected", *dropped));
  current =
      waitState([&](const json& s) { return s["status"] == "connected" && s["tunnel"]["started"] != firstStart; });
  EXPECT_EQ(current["status"], "connected") << current.dump();
  EXPECT_NE(current["tunnel"]["started"], firstStart);

  // "Disconnect and Quit" in the host's menu: the tunnel goes down before the application ends.
  const auto beforeQuit = keln->count();
  ASSERT_TRUE(keln->event("quit"));
  EXPECT_EQ(keln->waitExit(), 0);
  const auto down = tunnelReached("disconnected", beforeQuit);
  const auto ended = keln->waitFor("terminate", beforeQuit, 0ms);
  ASSERT_TRUE(down);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isEffect(keln->effects().back(), "terminate"));
  EXPECT_FALSE(keln->waitFor("alert", 0, 0ms));

  // The next run finds the session in the keychain and the saved configuration.
  ASSERT_NO_FATAL_FAILURE(launch());
  current = waitState([](const json& s) { return s["authenticated"] == true && !s["locations"].empty(); });
  EXPECT_EQ(current["authenticated"], true);
  EXPECT_EQ(current["email"], "demo@keln.test");
  EXPECT_EQ(current["preferences"]["location"], "nl-ams");
  EXPECT_EQ(current["tunnel"]["running"], false);

  // The page's own quit: the core asks, the host answers and ends.
  ASSERT_EQ(act("quit"), 200);
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_FALSE(keln->waitFor("alert", 0, 0ms));
}

}  // namespace
}  // namespace keln::testing
