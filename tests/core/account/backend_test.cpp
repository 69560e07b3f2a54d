// Backend requests against a stand-in backend and token endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/account/client.h"
#include "tests/core/account/stand_ins.h"
#include "tests/support/eventually.h"

namespace keln {
namespace {

using namespace std::chrono_literals;
using testing::Arrival;
using testing::jsonAnswer;
using testing::MemoryStore;
using testing::ServiceStandIn;
using testing::signedInBlob;
using testing::tokenTarget;

// The default script: the token endpoint hands out fresh-id, and any other target gets a success.
// Tests recognise a renewed token by that name.
http::Response backendAnswers(const Arrival& arrival) {
  if (arrival.target.starts_with("/token/")) {
    return jsonAnswer(200, R"({"id_token":"fresh-id","refresh_token":"fresh-refresh","expires_in":"3600"})");
  }
  return jsonAnswer(200, R"({"ok":true})");
}

// Answers 401 to backend requests carrying any of the `refused` tokens.
ServiceStandIn::Script refusing(std::vector<std::string> refused) {
  return [refused = std::move(refused)](const Arrival& arrival) {
    for (const auto& token : refused) {
      if (arrival.target.starts_with("/api/") && arrival.headers.get("Authorization") == "Bearer " + token) {
        return jsonAnswer(401, R"({"code":"UNAUTHENTICATED","message":"token revoked"})");
      }
    }
    return backendAnswers(arrival);
  };
}

class Backend : public ::testing::Test {
 protected:
  // Replaces the store and the client but keeps service_, so recorded arrivals add up over several
  // calls in one test. A reference returned earlier is dead after the next call.
  Client& start(std::string blob, RequestLimits limits = {}) {
    store_ = std::make_unique<MemoryStore>(std::move(blob));
    client_ = testing::clientFor(*store_, service_, limits);
    return *client_;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the store and the service it uses.
  ServiceStandIn service_{backendAnswers};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<Client> client_;
  Context context_ = Context::background();
};

TEST_F(Backend, EveryRequestCarriesTheSixHeadersOnce) {
  auto& client = start(signedInBlob(3600));
  // The expected body lists its keys alphabetically because nlohmann::json keeps object members
  // sorted, whatever order they were given in. Without a body nothing is sent, not even "{}", also
  // for POST.
  const struct {
    std::string method;
    std::string path;
    std::optional<nlohmann::json> body;
    std::string sent;
  } cases[] = {
      {"GET", "/vpn/locations", std::nullopt, ""},
      {"POST", "/vpn/issueConfig",
       nlohmann::json{{"platform", "macos_wireguard"},
                      {"locationId", "de-fra"},
                      {"deviceName", "Keln macOS"},
                      {"deviceId", "macos-stored"}},
       R"({"deviceId":"macos-stored","deviceName":"Keln macOS","locationId":"de-fra","platform":"macos_wireguard"})"},
      {"POST", "/me/nothing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto answer = client.Request(context_, c.method, c.path, c.body);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ((*answer)["ok"], true);
    // Requests run one after another here, so the last arrival belongs to the call just made.
    const auto sent = service_.arrivals().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, "/api" + c.path);
    EXPECT_EQ(sent.body, c.sent);
    const std::pair<std::string, std::string> expected[] = {
        {"Authorization", "Bearer stored-id"},         {"X-KELN-Device-Id", "macos-stored"},
        {"X-KELN-Client-Platform", "macos_wireguard"}, {"Accept", "application/json"},
        {"Content-Type", "application/json"},          {"User-Agent", "Keln-macOS/0.1.2"}};
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(sent.headers.get(name), value) << c.path << " " << name;
      // The count is needed besides the lookup above: a header sent twice with the same value
      // could still pass the get() check.
      EXPECT_EQ(std::ranges::count_if(sent.headers.fields(), [&](const auto& f) { return f.name == name; }), 1)
          << c.path << " " << name;
    }
  }
  // The blob made with 3600 holds a token that is still good, so no renewal takes place. The tests
  // that need one use signedInBlob(5).
  EXPECT_TRUE(service_.arrivals(tokenTarget).empty());
}

TEST_F(Backend, OneRefusalBringsOneForcedRenewalAndOneRetry) {
  // The stored token has not run out, yet the backend refuses it. Only a renewal forced by the 401
  // can yield fresh-id, and the second attempt has to use it.
  service_.setScript(refusing({"stored-id"}));
  auto& client = start(signedInBlob(3600));
  auto answer = client.Request(context_, "GET", "/me");
  ASSERT_TRUE(answer) << answer.error().text;
  const auto attempts = service_.arrivals("/api/");
  // ASSERT stops the test before the indexing below can run past the end.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].headers.get("Authorization"), "Bearer stored-id");
  EXPECT_EQ(attempts[1].headers.get("Authorization"), "Bearer fresh-id");
  EXPECT_EQ(service_.arrivals(tokenTarget).size(), 1u);
}

TEST_F(Backend, ASecondRefusalIsReturned) {
  // With the renewed token refused as well, the sequence is stored-id, renewal, fresh-id, stop:
  // two backend requests and one token request. The second 401 must reach the caller with its
  // code, not start another round.
  service_.setScript(refusing({"stored-id", "fresh-id"}));
  auto& client = start(signedInBlob(3600));
  auto answer = client.Request(context_, "GET", "/me/quota");
  ASSERT_FALSE(answer);
  ASSERT_TRUE(answer.error().api);
  EXPECT_EQ(answer.error().api->Status, 401);
  EXPECT_EQ(answer.error().api->Code, "UNAUTHENTICATED");
  EXPECT_EQ(answer.error().text, "Увійдіть в акаунт ще раз.");
  EXPECT_EQ(service_.arrivals("/api/").size(), 2u);
  EXPECT_EQ(service_.arrivals(tokenTarget).size(), 1u);
}

TEST_F(Backend, OtherRefusalsAreNotRetried) {
  // The script answers 403 to any target, so the single arrival counted below rules out both a
  // second attempt and a renewal.
  service_.setScript([](const Arrival&) { return jsonAnswer(403, R"({"error":{"code":"QUOTA_EXCEEDED"}})"); });
  auto& client = start(signedInBlob(3600));
  auto answer = client.Request(context_, "POST", "/vpn/issueConfig", nlohmann::json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Трафік закінчився. Поповніть баланс, щоб підключитися.");
  EXPECT_EQ(answer.error().api->Code, "QUOTA_EXCEEDED");
  EXPECT_EQ(service_.arrivals().size(), 1u);
}

TEST_F(Backend, WithoutATokenNothingIsSent) {
  // With no session stored, the client itself produces a 401 with its own text, distinct from the
  // text for a 401 that the backend sends.
  auto& client = start("");
  auto answer = client.Request(context_, "GET", "/me");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Увійдіть в акаунт.");
  EXPECT_EQ(answer.error().api->Status, 401);

  // In the second half there is a session, but its token needs renewal and the identity service
  // refuses. The error of that step is returned and the backend is never asked.
  service_.setScript([](const Arrival&) { return jsonAnswer(400, R"({"error":{"message":"TOKEN_EXPIRED"}})"); });
  auto& expired = start(signedInBlob(5));
  auto refused = expired.Request(context_, "GET", "/me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Сесія завершилася. Увійдіть ще раз.");
  EXPECT_TRUE(service_.arrivals("/api/").empty());
}

// Only the backend's refusal earns the retry: a token step that fails with 401 is returned as
// it is, and the identity service sees the refresh token once.
TEST_F(Backend, ATokenStepRefusedWith401IsNotRetried) {
  service_.setScript(
      [](const Arrival&) { return jsonAnswer(401, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})"); });
  // The short-lived token makes the client renew before its first backend request, so the 401
  // comes from the token step.
  auto& client = start(signedInBlob(5));
  const auto answer = client.Request(context_, "GET", "/me");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().api->Status, 401);
  EXPECT_EQ(service_.arrivals(tokenTarget).size(), 1u);
  EXPECT_TRUE(service_.arrivals("/api/").empty());

  auto& signedOut = start("");
  EXPECT_EQ(signedOut.Request(context_, "GET", "/me").error().api->Status, 401);
  // Arrivals from the first half are still counted, so staying at 1 shows that the signed-out
  // client sent nothing.
  EXPECT_EQ(service_.arrivals().size(), 1u) << "nothing more was sent";
}

TEST_F(Backend, NoAnswerHasItsOwnText) {
  auto closed = std::make_unique<ServiceStandIn>(backendAnswers);
  auto endpoints = closed->endpoints();
  closed.reset();
  // Called only to fill store_; the client it builds is not used. The one under test is made below
  // with the closed backend.
  start(signedInBlob(3600));
  // The token endpoint points to the live service, so the failure can only come from the
  // connection to the backend.
  endpoints.SecureToken = service_.endpoints().SecureToken;
  auto http = http::Client::create({});
  ASSERT_TRUE(http);
  auto offline = NewClient(*store_, "macos-candidate", endpoints, std::move(*http));
  ASSERT_TRUE(offline);
  auto answer = (*offline)->Request(context_, "GET", "/me");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Не вдалося з’єднатися з Keln. Перевірте інтернет і повторіть спробу.");
  // An unset api marks a failure without an HTTP answer; no status is made up for it.
  EXPECT_FALSE(answer.error().api);
}

TEST_F(Backend, ACancelledRequestReturnsAtOnce) {
  service_.setScript([](const Arrival& arrival) {
    // Holds the answer back, so the request cannot finish by itself before it is cancelled.
    arrival.context.waitFor(testing::patience);  // until the client goes away
    return jsonAnswer(200, "{}");
  });
  auto& client = start(signedInBlob(3600));
  const auto caller = context_.withCancel();
  // Cancels only after the request has reached the service, so the test covers a request under way
  // and not one cancelled before it began. The jthread joins at the end of the scope, while
  // everything it refers to still exists.
  std::jthread canceller([&] {
    if (testing::eventually([&] { return !service_.arrivals("/api/").empty(); })) caller.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto answer = client.Request(caller, "GET", "/vpn/session");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Не вдалося з’єднатися з Keln. Перевірте інтернет і повторіть спробу.");
  // The text is the same as for a lost connection, so kind is what tells a cancellation apart.
  EXPECT_EQ(answer.error().kind, ErrorKind::Canceled);
  EXPECT_LT(took, testing::patience / 2) << "not waited out";
  EXPECT_EQ(service_.arrivals("/api/").size(), 1u) << "no retry after a failure without an answer";
}

TEST_F(Backend, EachAttemptHasItsOwnDeadline) {
  // The backend takes 300 ms. That is beyond the 60 ms limit for other requests and within the
  // long one for issueConfig, so success or failure shows which limit was applied. Token requests
  // are not delayed.
  service_.setScript([](const Arrival& arrival) {
    if (arrival.target.starts_with("/api/")) arrival.context.waitFor(300ms);
    return backendAnswers(arrival);
  });
  // The long limit needs both the method POST and the exact path: GET on the same path and a
  // trailing slash each get the short one.
  const struct {
    std::string method;
    std::string path;
    bool answered;
  } cases[] = {{"POST", "/vpn/issueConfig", true},
               {"GET", "/vpn/issueConfig", false},
               {"POST", "/vpn/issueConfig/", false},
               {"GET", "/me", false},
               {"POST", "/me/clientDiagnostics", false}};
  for (const auto& c : cases) {
    auto& client = start(signedInBlob(3600), {.issueConfig = testing::patience, .other = 60ms});
    auto answer = client.Request(context_, c.method, c.path, nlohmann::json::object());
    EXPECT_EQ(answer.has_value(), c.answered) << c.method << " " << c.path;
    if (!c.answered) {
      // An attempt that runs out of time is reported as DeadlineExceeded, unlike the caller's own
      // cancellation, although the text shown is the same.
      EXPECT_EQ(answer.error().kind, ErrorKind::DeadlineExceeded) << c.path;
      EXPECT_EQ(answer.error().text, "Не вдалося з’єднатися з Keln. Перевірте інтернет і повторіть спробу.");
    }
  }
  EXPECT_FALSE(context_.done()) << "the caller's own context is not ended by an attempt's deadline";
}

}  // namespace
}  // namespace keln
