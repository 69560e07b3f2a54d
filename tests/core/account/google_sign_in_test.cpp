// The whole Google sign-in from the client: the browser opened on the website's page, the page
// calling back, the provider sign-in at the stand-in identity service and the stored session.
#include <gtest/gtest.h>

#include "core/account/client.h"
#include "core/account/google_texts.h"
#include "core/i18n/i18n.h"
#include "tests/core/account/google_page.h"
#include "tests/core/account/stand_ins.h"

namespace keln {
namespace {

using namespace std::chrono_literals;
using testing::Arrival;
using testing::IdpUser;
using testing::MemoryStore;
using testing::RawAnswer;
using testing::ServiceStandIn;

// Made only of characters that need no form or JSON escaping, so it reappears unchanged in the
// request body expected below.
const std::string googleToken = "eyJhbGciOiJSUzI1NiJ9.google-id-token.signature";
const std::string idpTarget = "/identity/v1/accounts:signInWithIdp?key=" + std::string(testing::testApiKey);

// The website's page in the browser: it reads the address, seals what the user did and posts
// it to the app, remembering what the app answered.
struct Page {
  std::string plaintext = R"({"idToken":")" + googleToken + R"("})";
  std::string origin = "https://keln.test";
  // When false, the page opens but stays silent, which leaves the attempt to its deadline or a
  // cancel.
  bool callsBack = true;
  std::string openedURL;
  RawAnswer shown;

  // Runs inside GoogleBrowser and blocks until the app has answered, so the app must be listening
  // before it opens the browser and handle the callback on another thread.
  Status open(std::string_view url) {
    openedURL = std::string(url);
    if (callsBack) shown = testing::answerAsPage(url, plaintext, origin);
    return {};
  }
  std::function<Status(std::string_view)> opener() {
    // Holds a pointer to this page, which must outlive the call. Assigning page_ = {} keeps that
    // pointer valid, as only the contents change.
    return [this](std::string_view url) { return open(url); };
  }
};

class GoogleSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(i18n::loadCatalogs()); }

  // `deadline`: the whole attempt's; only a test of the deadline itself shortens it.
  Client& start(std::string blob = testing::signedInBlob(3600), std::chrono::milliseconds deadline = 180s) {
    store_ = std::make_unique<MemoryStore>(std::move(blob));
    client_ = testing::clientFor(*store_, service_);
    GoogleSettings settings{"https://keln.test", "https://keln-auth.test", {}};
    // Set before setGoogle, which is handed the finished settings.
    settings.limits.deadline = deadline;
    client_->setGoogle(settings);
    return *client_;
  }
  void answerAs(IdpUser user) {
    service_.setScript([user](const Arrival& arrival) { return testing::idpSignInAnswer(arrival, user); });
  }

  // Answers with a successful sign-in unless a test sets another script. The service and the store
  // are declared before client_, so the client built on them is destroyed first.
  ServiceStandIn service_{[](const Arrival& arrival) { return testing::idpSignInAnswer(arrival); }};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<Client> client_;
  Page page_;
};

bool shows(const RawAnswer& answer, std::string_view text) { return answer.body.find(text) != std::string::npos; }

TEST_F(GoogleSignIn, TheWholeExchangeStoresTheGoogleSession) {
  // A stored device with no session yet. Its language must reach three places: the browser
  // address, the result page and the locale header of the identity request.
  auto& client = start(R"({"deviceId":"macos-stored","preferences":{"language":"uk"}})");
  ASSERT_TRUE(client.GoogleBrowser(Context::background(), page_.opener()));

  EXPECT_TRUE(page_.openedURL.starts_with("https://keln.test/account/macos/#callback=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_EQ(testing::fragmentOf(page_.openedURL).at("lang"), "uk");
  EXPECT_EQ(page_.shown.status, 200);
  EXPECT_TRUE(shows(page_.shown, "Готово — ви ввійшли"));

  const auto sent = service_.arrivals();
  // One callback leads to exactly one request to the identity service.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, idpTarget);
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].headers.get("X-Firebase-Locale"), "uk");
  EXPECT_EQ(sent[0].body,
            R"({"postBody":"id_token=eyJhbGciOiJSUzI1NiJ9.google-id-token.signature\u0026providerId=google.com",)"
            R"("requestUri":"https://keln-auth.test","returnSecureToken":true})");

  const auto session = client.Saved().Session;
  EXPECT_EQ(session.IDToken, "google-id");
  EXPECT_EQ(session.RefreshToken, "google-refresh");
  EXPECT_EQ(session.UID, "google-uid");
  EXPECT_EQ(session.Email, "g@example.com");
  // The store is read as well as the client, to show that the session was written out and not just
  // held in memory.
  EXPECT_EQ(nlohmann::json::parse(store_->blob())["session"]["uid"], "google-uid");

  // The attempt is over: its callback address no longer answers.
  EXPECT_FALSE(testing::postCallback(testing::fragmentOf(page_.openedURL).at("callback"), {}).connected);
}

TEST_F(GoogleSignIn, RefusedOrUnusableIdentityAnswersKeepThePreviousSession) {
  // The first two answers are complete but not acceptable: one asks for confirmation, one names
  // another provider. The next two are unusable, with no refresh token or a lifetime of 0 seconds,
  // and share one message. The last is an error from the service itself.
  const struct {
    std::string name;
    testing::ServiceStandIn::Script script;
    std::string message;
  } cases[] = {
      {"needConfirmation", [](const Arrival& a) { return testing::idpSignInAnswer(a, {.needConfirmation = true}); },
       std::string(google_text::conflict)},
      {"another provider", [](const Arrival& a) { return testing::idpSignInAnswer(a, {.providerId = "password"}); },
       std::string(google_text::notConfirmed)},
      {"no refresh token",
       [](const Arrival&) {
         return testing::jsonAnswer(200,
                                    R"({"providerId":"google.com","idToken":"i","localId":"u","expiresIn":"3600"})");
       },
       "Некоректна відповідь сервера входу."},
      {"already expired",
       [](const Arrival&) {
         return testing::jsonAnswer(
             200, R"({"providerId":"google.com","idToken":"i","refreshToken":"r","localId":"u","expiresIn":"0"})");
       },
       "Некоректна відповідь сервера входу."},
      {"service error",
       [](const Arrival&) { return testing::jsonAnswer(400, R"({"error":{"code":400,"message":"USER_DISABLED"}})"); },
       "Сесія завершилася. Увійдіть ще раз."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and client for each case, so the count of saves starts from 0 and the stored
    // session is intact.
    auto& client = start();
    service_.setScript(c.script);
    // Forgets the previous case's answer, which could otherwise satisfy the checks on shown.
    page_ = {};
    const auto outcome = client.GoogleBrowser(Context::background(), page_.opener());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, c.message);
    // The identity service is asked before the page gets its answer, so the tab already shows the
    // failure.
    EXPECT_EQ(page_.shown.status, 400);
    EXPECT_TRUE(shows(page_.shown, "Return to Keln"));
    EXPECT_EQ(client.Saved().Session.IDToken, "stored-id");
    // Nothing may be written, not even the old session again.
    EXPECT_EQ(store_->saves(), 0);
  }
}

TEST_F(GoogleSignIn, AFailedSaveRestoresThePreviousSession) {
  auto& client = start();
  // The identity service still accepts the token here, so the only step that fails is storing the
  // result.
  store_->failSaves(true);
  const auto outcome = client.GoogleBrowser(Context::background(), page_.opener());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "the host refused to save");
  EXPECT_EQ(page_.shown.status, 400);
  // The session in memory must match what is still in the store, so the new one may not remain
  // after the failed save.
  EXPECT_EQ(client.Saved().Session.IDToken, "stored-id");
}

TEST_F(GoogleSignIn, CancelOnThePageAsksNothingOfTheIdentityService) {
  auto& client = start();
  page_.plaintext = R"({"cancel":true})";
  const auto outcome = client.GoogleBrowser(Context::background(), page_.opener());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, google_text::canceled);
  EXPECT_EQ(page_.shown.status, 400);
  // The page's cancel ends the attempt before any token is exchanged.
  EXPECT_TRUE(service_.arrivals().empty());
}

TEST_F(GoogleSignIn, TheAttemptEndsOnItsDeadlineOrWhenCancelledAndClosesItsListener) {
  const struct {
    std::string name;
    bool cancel;
    std::string_view message;
  } cases[] = {{"deadline", false, google_text::expired}, {"cancelled", true, google_text::canceled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 ms lets the deadline pass quickly; the cancel case keeps 180 seconds, so its early end
    // can only come from the cancel.
    auto& client = start(testing::signedInBlob(3600), c.cancel ? 180s : 200ms);
    page_ = {};
    page_.callsBack = false;
    const auto context = Context::background().withCancel();
    const auto outcome = client.GoogleBrowser(context, [&](std::string_view url) {
      // Cancelled while the browser is being opened, so the context is already over when the
      // opener returns success. The address is still recorded for the check below.
      if (c.cancel) context.cancel();
      return page_.open(url);
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, c.message);
    // GoogleBrowser has returned, so its port must already be closed on both ways out.
    EXPECT_FALSE(testing::postCallback(testing::fragmentOf(page_.openedURL).at("callback"), {}).connected);
  }
}

TEST_F(GoogleSignIn, ABrowserThatCannotOpenFailsTheAttemptAtOnce) {
  auto& client = start();
  std::string callback;
  const auto outcome = client.GoogleBrowser(Context::background(), [&](std::string_view url) -> Status {
    // Keeps the address from inside the opener, since page_ is not used here and nothing else
    // reveals the port.
    callback = testing::fragmentOf(url).at("callback");
    return fail("Не вдалося відкрити браузер.");
  });
  ASSERT_FALSE(outcome);
  // The opener's own error is the outcome. The deadline is still the full 180 seconds, so waiting
  // for a callback after this failure would hold the test for minutes.
  EXPECT_EQ(outcome.error().text, "Не вдалося відкрити браузер.");
  EXPECT_FALSE(testing::postCallback(callback, {}).connected);
}

}  // namespace
}  // namespace keln
