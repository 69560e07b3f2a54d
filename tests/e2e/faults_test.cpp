// Faults of the outside world, injected through keln-dev-service while a user works the page:
// each gives the user its own text, loses nothing, and the same action works once it is gone.
#include <algorithm>

#include "tests/e2e/journey.h"
#include "tests/support/raw_http.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view busyText = "Дочекайтеся завершення поточної дії.";
const std::string failedText500 = "Не вдалося виконати запит (HTTP 500). Спробуйте ще раз.";
const std::string unexpectedText = "Сервер повернув неочікувану відповідь.";
const std::string unreadableText = "Помилка читання відповіді сервера.";
const std::string manifestRejectedText = "Маніфест оновлення не пройшов перевірку.";

// What a faulty service answers instead of the real thing.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool cut = false;  // the head promises the whole body; half of it comes, then the connection closes
};

json fault(std::string_view host, std::string_view method, std::string_view path, const Answer& answer,
           int delayMs = 0) {
  // clang-format off
  return {{"host", host}, {"method", method}, {"path", path},
          {"status", answer.status}, {"body", answer.body}, {"contentType", answer.contentType},
          {"cut", answer.cut}, {"delayMs", delayMs}, {"times", 0}};
  // clang-format on
}

// A fault and the text the user gets for it.
struct Case {
  std::string name;
  Answer answer;
  std::string text;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

bool isConnected(const json& state) { return state["status"] == "connected"; }

// A fault's test: the page is served as a user works it, the refusals are checked as one.
class FaultJourney : public Journey, public ::testing::WithParamInterface<Case> {
 protected:
  // The action was refused with `text`, which the state shows too; that state.
  json refusedWith(const Outcome& failed, const std::string& text) {
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body.value("error", ""), text);
    auto state = page.state();
    EXPECT_EQ(state["error"], text);
    return state;
  }
};

// Answers of the backend that no client can use.
const Case backendCases[] = {
    {"ServerError", {500, R"({"code":"INTERNAL","message":"something broke"})"}, failedText500},
    {"ServerErrorPage",
     {500, "<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html"},
     failedText500},
    {"NotJson", {200, "ok, but not JSON"}, unexpectedText},
    {"HtmlPage", {200, "<!doctype html><title>Maintenance</title><p>Back soon.</p>", "text/html"}, unexpectedText},
    {"CutBody",
     {200, R"({"wgConfig":"[Interface]\nPrivateKey = cut\nAddress = 198.19.0.2/32\n","replacedPreviousDevice":false})",
      "application/json", true},
     unreadableText},
};

class BackendFault : public FaultJourney {};

TEST_P(BackendFault, AFailedConnectLosesNothingAndTheNextOneWorks) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(act("settings", {{"location", "de-lim"}}).status, 200);
  const auto blob = host->savedBlob();
  service->must("POST", "/faults", fault("api", "POST", "/vpn/issueConfig", GetParam().answer));

  const auto failed = act("connect");
  const auto state = refusedWith(failed, GetParam().text);
  EXPECT_EQ(state["status"], "error");
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["preferences"]["location"], "de-lim");
  EXPECT_TRUE(host->requests("connect").empty());
  EXPECT_FALSE(host->running());
  EXPECT_EQ(host->savedBlob(), blob);

  service->must("DELETE", "/faults");
  const auto connected = act("connect");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(waitState(isConnected)["status"], "connected");
  EXPECT_EQ(page.state()["error"], "");
}

TEST_P(BackendFault, AFailedRefreshKeepsWhatTheAccountShowed) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(refresh().status, 200);
  const auto before = page.state();
  const auto blob = host->savedBlob();
  service->must("POST", "/faults", fault("api", "GET", "/me", GetParam().answer));
  // Nothing of a refresh that fails may reach the state, so make the data move meanwhile.
  service->must("POST", "/quota", {{"email", demoEmail}, {"remainingBytes", 1234567}});

  const auto failed = refresh();
  const auto state = refusedWith(failed, GetParam().text);
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["email"], demoEmail);
  for (const auto* kept : {"quota", "billing", "locations", "session", "lastSync", "preferences"}) {
    EXPECT_EQ(state[kept], before[kept]) << kept;
  }
  EXPECT_EQ(host->savedBlob(), blob);

  service->must("DELETE", "/faults");
  ASSERT_EQ(refresh().status, 200);
  EXPECT_EQ(page.state()["quota"]["remainingBytes"], 1234567);
  EXPECT_EQ(page.state()["error"], "");
}

INSTANTIATE_TEST_SUITE_P(Answers, BackendFault, ::testing::ValuesIn(backendCases), caseName);

// The token endpoint failing while the core renews an ID token the backend no longer takes.
const Case tokenCases[] = {
    {"Unavailable",
     {503, R"({"error":{"code":503,"message":"UNAVAILABLE","status":"UNAVAILABLE"}})", "application/json"},
     "Не вдалося виконати запит (HTTP 503). Спробуйте ще раз."},
    {"HtmlPage", {200, "<html><body>Service temporarily unavailable</body></html>", "text/html"}, unexpectedText},
    {"CutBody",
     {200, R"({"id_token":"cut","refresh_token":"cut","expires_in":"3600","token_type":"Bearer"})", "application/json",
      true},
     unreadableText},
};

class TokenFault : public FaultJourney {};

TEST_P(TokenFault, TheUserStaysSignedInAndTheNextRefreshRenewsTheToken) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(refresh().status, 200);
  const auto blob = host->savedBlob();
  service->must("POST", "/tokens/expire", {{"email", demoEmail}});
  service->must("POST", "/faults", fault("securetoken", "POST", "", GetParam().answer));

  const auto failed = refresh();
  const auto state = refusedWith(failed, GetParam().text);
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["email"], demoEmail);
  EXPECT_EQ(state["notice"], "");
  EXPECT_EQ(host->savedBlob(), blob);  // the session as it was, refresh token included

  service->must("DELETE", "/faults");
  ASSERT_EQ(refresh().status, 200);
  EXPECT_EQ(page.state()["authenticated"], true);
  const auto renewed = json::parse(host->savedBlob())["session"];
  const auto old = json::parse(blob)["session"];
  EXPECT_NE(renewed["idToken"], old["idToken"]);
  EXPECT_EQ(renewed["refreshToken"], old["refreshToken"]);
  EXPECT_EQ(renewed["uid"], old["uid"]);
}

INSTANTIATE_TEST_SUITE_P(Answers, TokenFault, ::testing::ValuesIn(tokenCases), caseName);

// Manifests the update check cannot use, on the website's download path.
const std::string currentRelease = json{
    {"version", "0.1.2"},
    {"url", "https://keln.test/downloads/macos/Keln-0.1.2.dmg"},
    {"sha256", std::string(64, 'a')}}.dump();

const Case manifestCases[] = {
    {"NotJson", {200, "version=0.1.3"}, manifestRejectedText},
    {"HtmlPage", {200, "<!doctype html><title>Downloads</title>", "text/html"}, manifestRejectedText},
    {"CutBody", {200, currentRelease, "application/json", true}, manifestRejectedText},
    {"ServerError", {500, "<html><body>oops</body></html>", "text/html"}, "Канал оновлень зараз недоступний."},
};

class ManifestFault : public FaultJourney {};

TEST_P(ManifestFault, TheCheckFailsWithItsTextAndTheNextOneWorks) {
  service->must("PUT", "/release", currentRelease);
  const auto blob = host->savedBlob();
  service->must("POST", "/faults", fault("website", "GET", "/downloads/macos/latest.json", GetParam().answer));

  const auto failed = act("update");
  const auto state = refusedWith(failed, GetParam().text);
  EXPECT_EQ(state["notice"], "");
  EXPECT_TRUE(host->requests("open").empty());
  EXPECT_EQ(host->savedBlob(), blob);

  service->must("DELETE", "/faults");
  ASSERT_EQ(act("update").status, 200);
  EXPECT_EQ(page.state()["notice"], "У вас остання версія: 0.1.2.");
  EXPECT_EQ(page.state()["error"], "");
  EXPECT_TRUE(host->requests("open").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ManifestFault, ::testing::ValuesIn(manifestCases), caseName);

// The backend holds a connect's request for a minute. The test never waits that out: the page
// stays served, other actions are turned away, and the host quitting ends the core at once.
class Stall : public Journey {};

TEST_F(Stall, AConnectWaitingOnTheBackendHoldsNothingButItself) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(act("settings", {{"location", "nl-ams"}}).status, 200);
  const auto blob = host->savedBlob();
  constexpr auto stall = std::chrono::milliseconds(60s);
  service->must("POST", "/faults", fault("api", "POST", "/vpn/issueConfig", {200, "{}"}, stall.count()));

  // The page's connect request stays open while the core waits for the backend.
  auto pending = RawConnection::connect(page.address);
  ASSERT_TRUE(pending) << pending.error().text;
  ASSERT_TRUE(pending->send(page.actionRequest("connect")));
  ASSERT_TRUE(eventually([&] {
    const auto requests = service->must("GET", "/requests");
    return std::ranges::any_of(requests, [](const json& r) { return r["path"] == "/vpn/issueConfig"; });
  }));

  // "Promptly" is measured against the minute the backend holds the request: well within it, so
  // that a loaded machine has room.
  auto start = Clock::now();
  const auto state = page.state();
  EXPECT_LT(Clock::now() - start, stall / 2);
  EXPECT_EQ(state["busy"], true);
  EXPECT_EQ(state["operation"], "connect");
  EXPECT_EQ(state["status"], "connecting");
  EXPECT_EQ(state["authenticated"], true);

  start = Clock::now();
  const auto second = act("refresh");
  EXPECT_LT(Clock::now() - start, stall / 2);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body.value("error", ""), busyText);
  EXPECT_EQ(page.state()["operation"], "connect");

  // The host quits while the request still stalls.
  start = Clock::now();
  core->closeInput();
  EXPECT_EQ(core->waitExit(), 0);
  EXPECT_LT(Clock::now() - start, stall / 2);
  EXPECT_TRUE(host->requests("connect").empty());
  EXPECT_FALSE(host->running());
  EXPECT_EQ(host->savedBlob(), blob);
  host.reset();
  core.reset();

  // The next run begins from the same record and, with the backend well again, connects.
  service->must("DELETE", "/faults");
  ASSERT_NO_FATAL_FAILURE(launchCore(blob));
  // Its first refresh runs by itself; the connect comes after it.
  const auto ready = waitState([](const json& s) { return !s["locations"].empty() && s["busy"] == false; });
  EXPECT_EQ(ready["authenticated"], true);
  const auto connected = act("connect");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(waitState(isConnected)["status"], "connected");
}

}  // namespace
}  // namespace keln::testing
