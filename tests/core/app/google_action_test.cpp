// The "google" action over the real flow: the host opens the page, the page calls back, and
// "cancel-login" or a stopping action ends a sign-in that is still waiting.
#include <future>

#include "core/account/google_texts.h"
#include "core/base/signal.h"
#include "tests/core/account/google_page.h"
#include "tests/core/app/app_fixture.h"
#include "tests/support/eventually.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

const std::string googleToken(40, 'g');

class GoogleActionTest : public AppTest {
 protected:
  // A signed-out App whose host, asked to open the page, plays the page when `callsBack`.
  void buildSignedOut(bool callsBack) {
    build(false);
    // Has to follow build(), which makes a new client.
    client->setGoogle({"https://keln.test", "https://keln-auth.test", {}});
    // A new signal for each build: the loop over stoppers would otherwise find the one raised in
    // its first round.
    opened_ = std::make_shared<Signal>();
    platform.onCall([this, callsBack, opened = opened_] {
      const auto calls = platform.calls();
      if (!calls.back().starts_with("open ")) return;
      {
        std::lock_guard lock(pageMu_);
        // Cuts off the five characters of "open " to leave the address.
        browserURL_ = calls.back().substr(5);
        // The page answers from inside the host's Open call, so the sign-in must already be
        // listening before it asks for the page.
        if (callsBack)
          shown_ = answerAsPage(browserURL_, R"({"idToken":")" + googleToken + R"("})", "https://keln.test");
      }
      // Raised after the address is stored, so a waiting test can read it at once.
      opened->raise();
    });
  }
  std::string callbackURL() {
    std::lock_guard lock(pageMu_);
    return fragmentOf(browserURL_).at("callback");
  }
  RawAnswer shown() {
    std::lock_guard lock(pageMu_);
    return shown_;
  }

  std::shared_ptr<Signal> opened_;
  std::mutex pageMu_;
  std::string browserURL_;
  RawAnswer shown_;
};

TEST_F(GoogleActionTest, SignsInThroughTheBrowserAndRefreshes) {
  buildSignedOut(true);
  ASSERT_TRUE(act("google"));
  EXPECT_EQ(shown().status, 200);
  const auto state = app->Snapshot();
  EXPECT_TRUE(state.Authenticated);
  EXPECT_EQ(state.Email, "g@example.com");
  EXPECT_EQ(state.Locations.size(), 2u);  // the refresh ran
  EXPECT_FALSE(state.Busy);
  EXPECT_EQ(client->Saved().Session.UID, "google-uid");

  // Without this flag the loop would also pass when no auth_result was recorded.
  bool recorded = false;
  for (const auto& event : productEvents()) {
    if (event["event"] == "auth_result") {
      recorded = true;
      EXPECT_EQ(event["fields"]["operation"], "google");
      EXPECT_EQ(event["fields"]["outcome"], "success");
    }
  }
  EXPECT_TRUE(recorded);
}

TEST_F(GoogleActionTest, SignedInUsersMustSignOutFirst) {
  build(true);
  const auto outcome = act("google");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Спочатку вийдіть із поточного акаунта.");
  // The refusal comes before the host is asked to open a page.
  EXPECT_TRUE(platform.calls().empty());
}

TEST_F(GoogleActionTest, CancelLoginAndStoppingActionsEndAWaitingSignIn) {
  for (const std::string stopper : {"cancel-login", "disconnect"}) {
    SCOPED_TRACE(stopper);
    buildSignedOut(false);
    auto waiting = std::async(std::launch::async, [this] { return act("google"); });
    // Waits for the page to be opened, so that the stopper meets a sign-in which is really waiting
    // for its callback.
    ASSERT_TRUE(opened_->waitFor(patience));
    EXPECT_TRUE(act(stopper));
    const auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, google_text::canceled);
    // The callback address must stop accepting connections once the sign-in has ended, so a late
    // page cannot sign anyone in.
    EXPECT_FALSE(postCallback(callbackURL(), {}).connected);
    EXPECT_FALSE(app->Snapshot().Authenticated);
  }
}

}  // namespace
}  // namespace keln::testing
