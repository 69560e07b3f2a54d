// Sign-in, e-mails and token renewal against a stand-in identity service.
#include <gtest/gtest.h>

#include <thread>

#include "core/account/answer.h"
#include "core/account/client.h"
#include "tests/core/account/stand_ins.h"

namespace keln {
namespace {

using namespace std::chrono_literals;
using testing::Arrival;
using testing::jsonAnswer;
using testing::MemoryStore;
using testing::ServiceStandIn;
using testing::signedInBlob;
using testing::tokenTarget;

// Serves sign-in and registration alike. The lifetime is text here, as in "3600", and members such
// as `kind` and `registered` ride along to show that extra members do not spoil the reading.
const std::string signInAnswer =
    R"({"kind":"identitytoolkit#VerifyPasswordResponse","localId":"uid-1","email":"a@example.com",)"
    R"("idToken":"new-id","refreshToken":"new-refresh","expiresIn":"3600","registered":true})";
// Renewal answers use snake_case names, unlike the sign-in answer, and carry neither uid nor
// e-mail, so those two have to come from the session already stored.
const std::string renewalAnswer = R"({"id_token":"fresh-id","refresh_token":"fresh-refresh","expires_in":"3600"})";
const std::string signInTarget = "/identity/v1/accounts:signInWithPassword?key=" + std::string(testing::testApiKey);
http::Response identityAnswers(const Arrival& arrival) {
  // Has to be tested before the wider "/identity/" prefix below, which would otherwise answer a
  // reset or verification request with a full session.
  if (arrival.target.starts_with("/identity/v1/accounts:sendOobCode"))
    return jsonAnswer(200, R"({"email":"a@example.com"})");
  if (arrival.target.starts_with("/identity/")) return jsonAnswer(200, signInAnswer);
  if (arrival.target.starts_with("/token/")) return jsonAnswer(200, renewalAnswer);
  // A request to any other path gets a 404, so a client that builds a wrong address fails its test
  // instead of receiving a plausible answer.
  return jsonAnswer(404, "{}");
}

// Seconds from now until `time`, rounded down.
std::int64_t secondsLeft(const Time& time) { return time.unixSeconds - Time::now().unixSeconds; }

// One service lives for the whole test, while each `start()` builds a new store and client over
// it. Tests that loop over cases therefore see arrivals pile up across cases, but save counts
// begin again at zero.
class Identity : public ::testing::Test {
 protected:
  // Replaces both the store and the client, so references from an earlier `start()` or `store()`
  // call must not be used afterwards. Switches such as `failSaves` also have to be set after this
  // call, since the new store starts without them.
  Client& start(std::string blob = "") {
    store_ = std::make_unique<MemoryStore>(std::move(blob));
    client_ = testing::clientFor(*store_, service_);
    return *client_;
  }
  MemoryStore& store() { return *store_; }

  // Declared ahead of the store and the client, so it is destroyed after them and the server is
  // still up while the client goes away.
  ServiceStandIn service_{identityAnswers};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<Client> client_;
  Context context_ = Context::background();
};

// The e-mail is trimmed on both sides, including the tab, the newline and the no-break space
// U+00A0, while the password must arrive with its leading and trailing spaces intact.
TEST_F(Identity, SignInAndRegistrationPostExactlyWhatTheServiceExpects) {
  const struct {
    AccountMode mode;
    std::string operation;
  } cases[] = {{AccountMode::SignIn, "accounts:signInWithPassword"}, {AccountMode::Register, "accounts:signUp"}};
  for (const auto& c : cases) {
    auto& client = start();
    ASSERT_TRUE(client.Authenticate(context_, " \t a@example.com\u00a0\n", "  p@ss <w>\"ord ", c.mode));
    // The service keeps the arrivals of earlier cases, so the newest one is the request this case
    // sent.
    const auto sent = service_.arrivals().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/identity/v1/" + c.operation + "?key=" + std::string(testing::testApiKey));
    EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(sent.headers.get("X-Firebase-Locale"), "en");
    EXPECT_EQ(sent.body,
              R"({"email":"a@example.com","password":"  p@ss \u003cw\u003e\"ord ","returnSecureToken":true})");

    const auto session = client.Saved().Session;
    // `Expires` is copied from the session under test, which takes it out of the equality; the two
    // range checks below judge it instead.
    EXPECT_EQ(session, (Session{"new-id", "new-refresh", "uid-1", "a@example.com", session.Expires}));
    // Allows one second of slack: both times are cut to whole seconds, so a clock that ticks over
    // between the answer and this check turns 3600 into 3599.
    EXPECT_GE(secondsLeft(session.Expires), 3599);
    EXPECT_LE(secondsLeft(session.Expires), 3600);
    // Reads the blob back from the store, which shows that the session was saved and not just held
    // in memory.
    EXPECT_EQ(nlohmann::json::parse(store().blob())["session"]["uid"], "uid-1");
  }
}

// The text of `expiresIn` is pasted unquoted into the JSON, so a case with inner quotes sends a
// string and one without sends a number or null. Fractions are cut (3600.9 gives 3600), negative
// values and null give 0, and 1e308 is capped at `longestLifetime` instead of overflowing.
TEST_F(Identity, LifetimesArriveAsTextOrNumbers) {
  const struct {
    std::string expiresIn;
    std::int64_t seconds;
  } cases[] = {{R"("3600")", 3600}, {"3600", 3600}, {"3600.9", 3600},
               {R"("-5")", 0},      {"null", 0},    {"1e308", longestLifetime.count()}};
  for (const auto& c : cases) {
    // The script holds `c` by reference, which works because the request is answered within the
    // same iteration and the next one installs its own script before calling the client.
    service_.setScript([&](const Arrival&) {
      return jsonAnswer(200, R"({"localId":"u","idToken":"i","refreshToken":"r","expiresIn":)" + c.expiresIn + "}");
    });
    auto& client = start();
    ASSERT_TRUE(client.Authenticate(context_, "a@example.com", "secret", AccountMode::SignIn)) << c.expiresIn;
    const auto left = secondsLeft(client.Saved().Session.Expires);
    EXPECT_GE(left, c.seconds - 1) << c.expiresIn;
    EXPECT_LE(left, c.seconds) << c.expiresIn;
  }
}

// A 200 status is not enough to sign in. The bodies lack the uid, lack the ID token, or give the
// uid as a number, and each must leave the session in memory as it was and cause no save at all.
TEST_F(Identity, AnIncompleteSignInAnswerLeavesTheStoredSession) {
  const std::string answers[] = {
      R"({"idToken":"i","refreshToken":"r","expiresIn":"3600"})",
      R"({"localId":"u","refreshToken":"r","expiresIn":"3600"})",
      R"({"localId":7,"idToken":"i"})",
  };
  for (const auto& body : answers) {
    service_.setScript([&](const Arrival&) { return jsonAnswer(200, body); });
    auto& client = start(signedInBlob(3600));
    // Taken after `start()` has loaded the blob, so the later comparison is against a signed-in
    // session and would notice if it were cleared or partly overwritten.
    const auto before = client.Saved();
    auto status = client.Authenticate(context_, "a@example.com", "secret", AccountMode::SignIn);
    ASSERT_FALSE(status) << body;
    EXPECT_EQ(status.error().text, "Некоректна відповідь сервера входу.");
    EXPECT_EQ(client.Saved(), before);
    EXPECT_EQ(store().saves(), 0);
  }
}

// The message is chosen by the service's error code. The code may be followed by " : " and
// details, as with WEAK_PASSWORD, and must still be recognised. A body that is not JSON falls back
// to a text built from the HTTP status, here 503.
TEST_F(Identity, RefusalsBecomeApiErrorsWithTheirMessages) {
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {400, R"({"error":{"code":400,"message":"EMAIL_NOT_FOUND","errors":[{"message":"EMAIL_NOT_FOUND"}]}})",
       "Перевірте пошту та пароль."},
      {400, R"({"error":{"code":400,"message":"WEAK_PASSWORD : Password should be at least 6 characters"}})",
       "Пароль має містити щонайменше 6 символів."},
      {400, R"({"error":{"code":400,"message":"EMAIL_EXISTS"}})", "Акаунт із цією поштою вже існує."},
      {503, "<html>down</html>", "Не вдалося виконати запит (HTTP 503). Спробуйте ще раз."},
  };
  for (const auto& c : cases) {
    service_.setScript([&](const Arrival&) { return jsonAnswer(c.status, c.body); });
    auto& client = start();
    auto status = client.Authenticate(context_, "a@example.com", "secret", AccountMode::Register);
    ASSERT_FALSE(status) << c.body;
    // Stops the test before the next line dereferences `api`, which is empty for errors that did
    // not come from an HTTP answer.
    ASSERT_TRUE(status.error().api) << c.body;
    EXPECT_EQ(status.error().api->Status, c.status);
    EXPECT_EQ(status.error().text, c.message);
    EXPECT_TRUE(client.Saved().Session.RefreshToken.empty());
  }
}

// The new session replaces the old one in memory even when saving it fails. The caller gets the
// store's error, yet the client is signed in until it is dropped.
TEST_F(Identity, AFailedSaveAfterSignInKeepsTheNewSessionInMemory) {
  auto& client = start();
  store().failSaves(true);
  auto status = client.Authenticate(context_, "a@example.com", "secret", AccountMode::SignIn);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "the host refused to save");
  EXPECT_EQ(client.Saved().Session.RefreshToken, "new-refresh");
}

// An explicit language wins over the host's list, so "uk" beats de-DE. With "system" the host's
// tag is reduced to a supported language: de-DE gives de, zh-Hant-TW gives zh-CN, and fr-FR, which
// has no match, gives en.
TEST_F(Identity, TheLocaleHeaderFollowsTheInterfaceLanguage) {
  const struct {
    std::string preference;
    std::vector<std::string> host;
    std::string locale;
  } cases[] = {{"zh", {}, "zh-CN"},
               {"system", {"de-DE"}, "de"},
               {"system", {"zh-Hant-TW"}, "zh-CN"},
               {"uk", {"de-DE"}, "uk"},
               {"system", {"fr-FR"}, "en"}};
  for (const auto& c : cases) {
    // The blob holds preferences but no session, so this also shows that a password reset works
    // while signed out.
    auto& client = start(R"({"preferences":{"language":")" + c.preference + R"("}})");
    client.setSystemLanguages([&] { return c.host; });
    ASSERT_TRUE(client.ResetPassword(context_, "a@example.com"));
    EXPECT_EQ(service_.arrivals().back().headers.get("X-Firebase-Locale"), c.locale) << c.preference;
  }
}

// A reset names the account by its trimmed e-mail, while a verification names it by the stored ID
// token and takes no address.
TEST_F(Identity, PasswordResetAndVerificationSendTheirRequests) {
  auto& client = start(signedInBlob(3600));
  ASSERT_TRUE(client.ResetPassword(context_, "  b@example.com "));
  ASSERT_TRUE(client.VerifyEmail(context_));
  // `arrivals()` returns copies, so the refused request sent further down does not change this
  // list.
  const auto sent = service_.arrivals();
  ASSERT_EQ(sent.size(), 2u) << "a valid token needs no renewal";
  const std::string target = "/identity/v1/accounts:sendOobCode?key=" + std::string(testing::testApiKey);
  EXPECT_EQ(sent[0].target, target);
  EXPECT_EQ(sent[0].body, R"({"email":"b@example.com","requestType":"PASSWORD_RESET"})");
  EXPECT_EQ(sent[1].target, target);
  EXPECT_EQ(sent[1].body, R"({"idToken":"stored-id","requestType":"VERIFY_EMAIL"})");

  service_.setScript(
      [](const Arrival&) { return jsonAnswer(400, R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})"); });
  auto refused = client.ResetPassword(context_, "b@example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Забагато спроб. Спробуйте пізніше.");
}

// Covers failures where no HTTP answer arrives at all: the texts differ between signing in and
// renewing, and `api` stays empty.
TEST_F(Identity, AnUnreachableServiceHasItsOwnTexts) {
  // Called for its store rather than its client. Ten seconds left is inside the one-minute window,
  // so the `IfNeeded` call below has to attempt a renewal.
  start(signedInBlob(10));
  auto closed = std::make_unique<ServiceStandIn>(identityAnswers);
  const auto endpoints = closed->endpoints();
  closed.reset();
  auto http = http::Client::create({});
  ASSERT_TRUE(http);
  auto offline = NewClient(store(), "macos-candidate", endpoints, std::move(*http));
  ASSERT_TRUE(offline);

  auto signIn = (*offline)->Authenticate(context_, "a@example.com", "secret", AccountMode::SignIn);
  ASSERT_FALSE(signIn);
  EXPECT_EQ(signIn.error().text, "Немає зв’язку із сервером входу. Перевірте інтернет.");
  EXPECT_FALSE(signIn.error().api);

  auto renewal = (*offline)->token(context_, TokenRefresh::IfNeeded);
  ASSERT_FALSE(renewal);
  EXPECT_EQ(renewal.error().text, "Не вдалося оновити сесію. Перевірте інтернет.");
  // The failed renewal must not drop the old token, so a later attempt can still start from the
  // stored session.
  EXPECT_EQ((*offline)->Saved().Session.IDToken, "stored-id");
}

// The cases at 61 and 59 seconds sit on either side of the one-minute limit: with 61 left the
// stored token is returned as it is, with 59 it is renewed. `Forced` skips the check, even with an
// hour left.
TEST_F(Identity, TokensAreRenewedWithinAMinuteOfExpiryOrWhenForced) {
  const struct {
    long long secondsLeft;
    TokenRefresh refresh;
    std::string token;
  } cases[] = {
      {61, TokenRefresh::IfNeeded, "stored-id"}, {3600, TokenRefresh::IfNeeded, "stored-id"},
      {59, TokenRefresh::IfNeeded, "fresh-id"},  {-100, TokenRefresh::IfNeeded, "fresh-id"},
      {61, TokenRefresh::Forced, "fresh-id"},    {3600, TokenRefresh::Forced, "fresh-id"},
  };
  for (const auto& c : cases) {
    auto& client = start(signedInBlob(c.secondsLeft));
    // Arrivals add up over the cases, so renewals are counted as a difference, whereas `saves()`
    // can be compared directly because the store is new.
    const auto before = service_.arrivals(tokenTarget).size();
    auto token = client.token(context_, c.refresh);
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(*token, c.token) << c.secondsLeft;
    const bool renewed = c.token == "fresh-id";
    EXPECT_EQ(service_.arrivals(tokenTarget).size() - before, renewed ? 1u : 0u) << c.secondsLeft;
    EXPECT_EQ(store().saves(), renewed ? 1 : 0) << c.secondsLeft;
  }
}

TEST_F(Identity, RenewalPostsTheFormAndKeepsTheAccount) {
  // The refresh token holds the characters a form body must escape: the slash becomes %2F, the
  // space becomes + and a real plus becomes %2B.
  auto& client = start(signedInBlob(10, "old-id", "old/refresh token+"));
  auto token = client.token(context_, TokenRefresh::IfNeeded);
  ASSERT_TRUE(token) << token.error().text;
  const auto sent = service_.arrivals().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, tokenTarget);
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent.headers.has("X-Firebase-Locale"));
  EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=old%2Frefresh+token%2B");

  const auto session = client.Saved().Session;
  // Tokens and expiry come from the answer; "u1" and the e-mail come from the stored blob, because
  // the renewal answer does not contain them.
  EXPECT_EQ(session, (Session{"fresh-id", "fresh-refresh", "u1", "a@example.com", session.Expires}));
  EXPECT_GE(secondsLeft(session.Expires), 3599);
  EXPECT_EQ(nlohmann::json::parse(store().blob())["session"]["idToken"], "fresh-id");
}

// The refresh token is missing, empty or null in turn. Overwriting the stored one with nothing
// would leave the client unable to renew again, so the old value stays while the ID token still
// changes.
TEST_F(Identity, ARenewalWithoutANewRefreshTokenKeepsTheOldOne) {
  for (const std::string refresh : {"", R"(,"refresh_token":"")", R"(,"refresh_token":null)"}) {
    service_.setScript(
        [&](const Arrival&) { return jsonAnswer(200, R"({"id_token":"fresh-id","expires_in":3600)" + refresh + "}"); });
    auto& client = start(signedInBlob(0));
    ASSERT_TRUE(client.token(context_, TokenRefresh::Forced)) << refresh;
    EXPECT_EQ(client.Saved().Session.RefreshToken, "stored-refresh") << refresh;
    EXPECT_EQ(client.Saved().Session.IDToken, "fresh-id") << refresh;
  }
}

// A renewal is applied whole or not at all: in the third case the answer offers the refresh token
// "other", but its empty ID token means that neither is taken over. `api` is set just for the HTTP
// refusals, not for 200 answers that cannot be used.
TEST_F(Identity, AFailedRenewalLeavesTheStoredSession) {
  const struct {
    int status;
    std::string body;
    std::string text;
    bool api;
  } cases[] = {
      {400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED"}})", "Сесія завершилася. Увійдіть ще раз.", true},
      {400, R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})", "Сесія завершилася. Увійдіть ще раз.", true},
      {200, R"({"id_token":"","refresh_token":"other","expires_in":"3600"})", "Не вдалося оновити сесію.", false},
      {200, R"({"refresh_token":"other"})", "Не вдалося оновити сесію.", false},
      {200, "[]", "Сервер повернув неочікувану відповідь.", false},
  };
  for (const auto& c : cases) {
    service_.setScript([&](const Arrival&) { return jsonAnswer(c.status, c.body); });
    auto& client = start(signedInBlob(10));
    const auto before = client.Saved();
    auto token = client.token(context_, TokenRefresh::IfNeeded);
    ASSERT_FALSE(token) << c.body;
    EXPECT_EQ(token.error().text, c.text) << c.body;
    EXPECT_EQ(token.error().api.has_value(), c.api) << c.body;
    EXPECT_EQ(client.Saved(), before) << c.body;
    EXPECT_EQ(store().saves(), 0) << c.body;
  }
}

// The 401 is made by the client itself, in the shape of a service refusal, so callers can treat
// both alike. The empty arrivals list at the end proves that no request went out, even for
// `Forced`.
TEST_F(Identity, ASignedOutClientAsksNobodyForATokenOrAVerification) {
  auto& client = start();
  for (auto refresh : {TokenRefresh::IfNeeded, TokenRefresh::Forced}) {
    auto token = client.token(context_, refresh);
    ASSERT_FALSE(token);
    ASSERT_TRUE(token.error().api);
    EXPECT_EQ(token.error().api->Status, 401);
    EXPECT_EQ(token.error().api->Code, "UNAUTHORIZED");
    EXPECT_EQ(token.error().text, "Увійдіть в акаунт.");
  }
  auto verify = client.VerifyEmail(context_);
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().text, "Увійдіть в акаунт.");
  EXPECT_TRUE(service_.arrivals().empty());
}

// Follows the same order as signing in: memory first, then the store. This caller sees the save
// error, but the renewed token is already the client's current one.
TEST_F(Identity, AFailedSaveAfterRenewalReturnsTheErrorButKeepsTheToken) {
  auto& client = start(signedInBlob(10));
  store().failSaves(true);
  auto token = client.token(context_, TokenRefresh::IfNeeded);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text, "the host refused to save");
  EXPECT_EQ(client.Saved().Session.IDToken, "fresh-id");
}

// Six callers find a token with 30 seconds left, which is due for renewal. One of them renews it
// and the others must end up with that result instead of sending requests of their own.
TEST_F(Identity, ParallelCallersNearExpiryShareOneRenewal) {
  service_.setScript([](const Arrival& arrival) {
    arrival.context.waitFor(50ms);  // a slow service widens the race
    return identityAnswers(arrival);
  });
  auto& client = start(signedInBlob(30));
  // Sized before the threads start, so each one writes to its own element and nothing is
  // reallocated under them.
  std::vector<Result<std::string>> tokens(6);
  {
    // A `jthread` joins when destroyed, so leaving this block waits for all callers and makes the
    // results below ready to read.
    std::vector<std::jthread> callers;
    for (auto& token : tokens) {
      callers.emplace_back([&] { token = client.token(context_, TokenRefresh::IfNeeded); });
    }
  }
  for (const auto& token : tokens) {
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_EQ(*token, "fresh-id");
  }
  EXPECT_EQ(service_.arrivals(tokenTarget).size(), 1u);
}

}  // namespace
}  // namespace keln
