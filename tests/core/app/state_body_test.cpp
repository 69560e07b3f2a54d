#include "core/app/state.h"
#include "tests/core/app/app_fixture.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t bodyClockSeconds = 1'800'000'000;

// The state route's body is kept between polls; whatever the page can see must still reach it.
TEST_F(AppTest, EveryChangeThePageCanSeeReachesTheStateBody) {
  build(true, R"({"language":"system"})", clockAt(bodyClockSeconds));
  ASSERT_TRUE(app->Refresh(Context::background()));
  std::string shown = app->StateJson();
  EXPECT_EQ(shown, stateJson(app->Snapshot()));
  EXPECT_EQ(app->StateJson(), shown);

  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a setting",
       [&] {
         ASSERT_TRUE(act("settings", {{"autoConnect", true}}));
       }},
      // Only the system's languages move: the state lock sees nothing of it.
      {"the system's language", [&] { client->setSystemLanguages([] { return std::vector<std::string>{"uk"}; }); }},
      {"a tunnel poll",
       [&] {
         platform.setStatus(runningTunnel(at(bodyClockSeconds), 0s, 5s));
         pollTunnel(*app);
       }},
      {"disconnecting", [&] { ASSERT_TRUE(act("disconnect")); }},
      {"signing out", [&] { ASSERT_TRUE(act("logout")); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    const auto body = app->StateJson();
    EXPECT_NE(body, shown) << what;
    EXPECT_EQ(body, stateJson(app->Snapshot())) << what;
    shown = body;
  }
}

}  // namespace
}  // namespace keln::testing
