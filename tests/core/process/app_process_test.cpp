// The real keln-core with its application object, driven only through the page's routes while
// a scripted host answers the core's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "tests/core/process/scripted_host.h"
#include "tests/support/eventually.h"
#include "tests/support/ui_page.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

// Answers every request as a healthy host would (except the methods it is told to leave
// unanswered), on its own task, and remembers what came.
class HostResponder {
 public:
  explicit HostResponder(ScriptedHost& host, std::set<std::string> unanswered = {})
      : host_(host), unanswered_(std::move(unanswered)), task_([this] { serve(); }) {}
  ~HostResponder() { task_.join(); }

  std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits a bounded time for a request with this method (and parameters, when given).
  bool waitFor(const std::string& method, const nlohmann::json& params = nullptr) const {
    return eventually([&] { return count(method, params) > 0; });
  }
  std::size_t count(const std::string& method, const nlohmann::json& params = nullptr) const {
    const auto seen = requests();
    return static_cast<std::size_t>(std::ranges::count_if(seen, [&](const nlohmann::json& request) {
      return request["method"] == method && (params.is_null() || request["params"] == params);
    }));
  }

 private:
  void serve() {
    while (auto line = host_.nextLine()) {
      const auto request = nlohmann::json::parse(*line);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const auto id = request["id"].get<std::uint64_t>();
      const auto method = request["method"].get<std::string>();
      if (unanswered_.contains(method)) continue;
      if (method == "status") {
        host_.answer(id, {{"installed", true}, {"running", false}});
      } else {
        host_.answer(id);
      }
      if (method == "quit") host_.closeInput();  // the host exits, as it does after "quit"
    }
  }

  ScriptedHost& host_;
  const std::set<std::string> unanswered_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;
  std::thread task_;
};

UiPage pageOf(const std::string& url) {
  auto page = UiPage::fromUrl(url);
  EXPECT_FALSE(page.address.empty()) << url;
  return page;
}

TEST(AppProcess, ActionsReachTheHostAndQuitEndsBothSides) {
  ScriptedHost host;
  const auto page = pageOf(host.startUp(nlohmann::json::array({"uk-UA"})));
  HostResponder responder(host);
  ASSERT_TRUE(responder.waitFor("status"));  // the supervision loop polls from the start

  auto state = page.state();
  EXPECT_EQ(state["status"], "disconnected");
  EXPECT_EQ(state["authenticated"], false);

  auto connect = page.action("connect", nlohmann::json::object());
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->status, 400);
  EXPECT_EQ(nlohmann::json::parse(connect->body)["error"], "Увійдіть в акаунт.");
  EXPECT_EQ(page.state()["status"], "error");

  auto settings = page.action("settings", {{"startWithWindows", true}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200) << settings->body;
  EXPECT_TRUE(responder.waitFor("startup", {{"enabled", true}}));
  EXPECT_TRUE(responder.waitFor("save"));
  EXPECT_EQ(page.state()["preferences"]["startWithWindows"], true);

  auto disconnect = page.action("disconnect", nlohmann::json::object());
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->status, 200) << disconnect->body;
  EXPECT_EQ(page.state()["status"], "disconnected");

  auto quit = page.action("quit", nlohmann::json::object());
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200) << quit->body;
  EXPECT_TRUE(responder.waitFor("quit"));
  EXPECT_EQ(host.waitExit(), 0);
}

// The host goes away while the page's requests still wait on it: every time, the requests are
// cut off and waited for before the application goes, and the core exits cleanly.
TEST(AppProcess, TheHostLeavingWhileRequestsWaitOnItEndsTheCoreCleanly) {
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    ScriptedHost host;
    const auto page = pageOf(host.startUp());
    HostResponder responder(host, {"hide"});
    std::vector<RawConnection> waiting;
    for (int i = 0; i < 20; ++i) {
      auto connection = RawConnection::connect(page.address);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->send(page.actionRequest("hide")));
      waiting.push_back(std::move(*connection));
    }
    for (int i = 0; i < 4; ++i) {
      auto poll = RawConnection::connect(page.address);
      ASSERT_TRUE(poll);
      ASSERT_TRUE(poll->send("GET " + page.prefix + "state HTTP/1.1\r\nHost: " + page.address + "\r\n\r\n"));
      waiting.push_back(std::move(*poll));
    }
    ASSERT_TRUE(eventually([&] { return responder.count("hide") == 20; }));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
  }
}

}  // namespace
}  // namespace keln::testing
