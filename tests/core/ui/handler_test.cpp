/*
 * Feeds hand-built requests straight to the handler, with no socket, and checks the status,
 * headers and body that come back. The fixture joins three parts: a small embedded file tree, a
 * controller that records actions, and the handler under test. Tests steer the answers by changing
 * the controller's state between requests, and read its recorded calls to see what got through.
 * Expected texts are compared exactly, so a changed word or line feed fails here.
 */
#include "core/ui/handler.h"

#include "core/app/state.h"

#include <gtest/gtest.h>

#include <mutex>

namespace keln::ui {
namespace {

constexpr std::string_view address = "127.0.0.1:4321";
constexpr std::string_view prefix = "/0123abcd/";

// The nested folder gives the tests directories to ask for, and the page holds the Windows wording
// that the macOS answer must replace.
constexpr EmbeddedFile files[] = {
    {"app.js", "console.log(1)"},
    {"assets/icons/power.svg", "<svg/>"},
    {"index.html", "<p>Keln for Windows · WINDOWS EDITION · v0.2.0</p>"},
};
constexpr EmbeddedTree tree{std::span(files)};

class RecordingController : public Controller {
 public:
  // Records the call before deciding its result, so a failed action is listed too. The name is
  // copied because the view need not outlive the call. Only the name "fail" gives an error.
  keln::Status Action(const Context& context, std::string_view name,
                      const std::optional<nlohmann::json>& params) override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(name), params, context.deadline().has_value()});
    if (name == "fail") return fail("Невідома локація.");
    return {};
  }
  State Snapshot() override { return state; }
  std::string StateJson() override { return stateJson(state); }

  struct Call {
    std::string name;
    std::optional<nlohmann::json> params;
    bool hadDeadline;
  };
  std::mutex mu;
  std::vector<Call> calls;
  State state;
};

class HandlerTest : public ::testing::Test {
 protected:
  // The host defaults to the right address, so a test that passes nothing else gets past the host
  // check and varies one thing at a time. The target equals the path: no request here has a query.
  http::Response send(std::string method, std::string path,
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}, std::string body = "",
                      std::string host = std::string(address)) {
    http::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    request.host = std::move(host);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    request.body = std::move(body);
    return handler.serve(request);
  }
  // The action is appended as it stands, so an empty one posts to "/0123abcd/action/".
  http::Response post(std::string action, std::string body, std::string contentType = "application/json") {
    return send("POST", std::string(prefix) + "action/" + action, {{"Content-Type", contentType}}, std::move(body));
  }

  // Declared before the handler because members are built in this order and the handler is given
  // the controller. GoogleTest makes a new fixture for each test, so calls and state start fresh.
  RecordingController controller;
  Handler handler{
      controller, {std::string(address), std::string(prefix), "https://keln.test/windows/analytics/"}, tree};
};

// The requests cover successes as well as 400, 403, 404, 405 and 415 answers, so an early return
// that skips the headers shows up here.
TEST_F(HandlerTest, EveryAnswerCarriesTheSecurityHeaders) {
  const http::Response answers[] = {
      send("GET", std::string(prefix) + "state"),
      send("GET", std::string(prefix)),
      send("GET", std::string(prefix) + "locales.js"),
      send("GET", std::string(prefix) + "assets/icons/power.svg"),
      send("GET", std::string(prefix) + "missing"),
      send("GET", "/elsewhere"),
      send("GET", std::string(prefix), {{"Origin", "null"}}),
      send("POST", std::string(prefix) + "state"),
      post("x", "{}", "text/plain"),
      post("x", "[]"),
  };
  for (const auto& response : answers) {
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
    // One string comparison, so the order of the directives counts as well. The frame-src address
    // is the one passed to the handler in the fixture.
    EXPECT_EQ(response.headers.get("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; frame-src https://keln.test/windows/analytics/; base-uri 'none'; "
              "form-action 'none'; frame-ancestors 'none'");
  }
}

// The host must match exactly, so "localhost:4321" gets the same 404 as an unknown path and learns
// nothing of the prefix. The prefix needs its final slash. An Origin may be absent or the page's
// own, otherwise the answer is 403. File names are not normalised: "assets/../app.js" is a 404
// although app.js exists.
TEST_F(HandlerTest, RoutesInOrder) {
  const std::string p(prefix);
  const struct {
    std::string method;
    std::string path;
    std::string host;
    std::string origin;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"GET", p, "localhost:4321", "", 404, "404 page not found\n"},
      {"GET", p, "", "", 404, "404 page not found\n"},
      {"GET", "/0123abcd", std::string(address), "", 404, "404 page not found\n"},
      {"GET", "/other/state", std::string(address), "", 404, "404 page not found\n"},
      {"GET", p + "state", std::string(address), "null", 403, "Forbidden\n"},
      {"GET", p + "state", std::string(address), "http://localhost:4321", 403, "Forbidden\n"},
      {"GET", p + "state", std::string(address), "http://127.0.0.1:4321", 200, ""},
      {"POST", p + "state", std::string(address), "", 405, "Method not allowed\n"},
      {"HEAD", p + "state", std::string(address), "", 405, "Method not allowed\n"},
      {"PUT", p + "locales.js", std::string(address), "", 405, "Method not allowed\n"},
      {"GET", p + "action/connect", std::string(address), "", 405, "Method not allowed\n"},
      {"GET", p + "index.html", std::string(address), "", 200, ""},
      {"GET", p + "app.js", std::string(address), "", 200, "console.log(1)"},
      {"GET", p + "assets/../app.js", std::string(address), "", 404, "404 page not found\n"},
      {"GET", p + "./app.js", std::string(address), "", 404, "404 page not found\n"},
      {"GET", p + "assets/", std::string(address), "", 404, "404 page not found\n"},
      {"GET", p + "assets//icons/power.svg", std::string(address), "", 404, "404 page not found\n"},
      {"GET", p + "/app.js", std::string(address), "", 404, "404 page not found\n"},
      {"GET", p + "assets", std::string(address), "", 301, ""},
  };
  for (const auto& c : cases) {
    // An empty origin in the table means no Origin header at all, not one with an empty value.
    std::initializer_list<std::pair<std::string, std::string>> noOrigin = {};
    const auto response = c.origin.empty() ? send(c.method, c.path, noOrigin, "", c.host)
                                           : send(c.method, c.path, {{"Origin", c.origin}}, "", c.host);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
    }
    if (response.status >= 400) {
      EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
}

// The relative Location resolves against ".../assets/icons" to ".../assets/icons/". A path ending
// in a slash below the prefix is a 404, as the "assets/" case above shows, so following the
// redirect lists no folder.
TEST_F(HandlerTest, AFolderRedirectsToANameNoRouteServes) {
  const auto response = send("GET", std::string(prefix) + "assets/icons");
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.headers.get("Location"), "icons/");
}

TEST_F(HandlerTest, StateIsTheSnapshotAsJsonWithALineFeed) {
  controller.state.Platform = "macos_wireguard";
  controller.state.Version = "0.1.2";
  const auto response = send("GET", std::string(prefix) + "state");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body, stateJson(controller.state) + "\n");
  // Spelled out because the comparison above uses stateJson on both sides and would not notice a
  // renamed or reordered key.
  EXPECT_TRUE(response.body.starts_with(R"({"platform":"macos_wireguard","version":"0.1.2","language":"")"));
}

// Only Platform changes between the two page requests, yet the product name, the edition label and
// the version in the page all differ. The embedded file itself stays untouched.
TEST_F(HandlerTest, PageSpeaksOfMacOnlyOnMac) {
  EXPECT_EQ(send("GET", std::string(prefix)).body, "<p>Keln for Windows · WINDOWS EDITION · v0.2.0</p>");
  controller.state.Platform = "macos_wireguard";
  const auto page = send("GET", std::string(prefix));
  EXPECT_EQ(page.body, "<p>Keln for macOS · MACOS EDITION · v0.1.0</p>");
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Accept-Ranges"), "bytes");
  // Both ends of a byte range are inclusive, so 0-2 is three bytes.
  const auto range = send("GET", std::string(prefix) + "index.html", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "<p>");
}

TEST_F(HandlerTest, LocalesScriptCarriesTheCataloguesForThePlatform) {
  const auto plain = send("GET", std::string(prefix) + "locales.js");
  EXPECT_EQ(plain.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(plain.body.starts_with("window.KELN_I18N={\"cs\":{"));
  // The braces close the last catalogue and the object around them all; the semicolon ends the
  // assignment.
  EXPECT_TRUE(plain.body.ends_with("}};"));
  EXPECT_NE(plain.body.find("Windows"), std::string::npos);

  controller.state.Platform = "macos_wireguard";
  const auto mac = send("GET", std::string(prefix) + "locales.js");
  EXPECT_TRUE(mac.body.starts_with("window.KELN_I18N={"));
  EXPECT_TRUE(mac.body.ends_with(";"));
  // Searches the whole script, so one "Windows" left in any language's catalogue fails the test.
  EXPECT_EQ(mac.body.find("Windows"), std::string::npos);
  EXPECT_NE(mac.body.find("MACOS EDITION"), std::string::npos);
}

TEST_F(HandlerTest, ActionRunsWithItsParametersAndADeadline) {
  // Parsing stops after the first complete JSON value, so the words behind the object do no harm.
  // A value cut short is refused, as the body checks below show.
  const auto ok = post("connect", R"({"location":"nl"} trailing words are ignored)");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json");

  EXPECT_EQ(post("logout", "null").status, 200);
  EXPECT_EQ(post("", " {} ").status, 200);
  ASSERT_EQ(controller.calls.size(), 3u);
  EXPECT_EQ(controller.calls[0].name, "connect");
  EXPECT_EQ(controller.calls[0].params, nlohmann::json({{"location", "nl"}}));
  EXPECT_TRUE(controller.calls[0].hadDeadline);
  // A body of null reaches the controller as no parameters, while {} arrives as an empty object;
  // the two must stay distinct.
  EXPECT_FALSE(controller.calls[1].params);
  EXPECT_EQ(controller.calls[2].name, "");
  EXPECT_EQ(controller.calls[2].params, nlohmann::json::object());
}

// The controller fails with a Ukrainian text and the handler answers with its English counterpart,
// chosen by the state's Language. The action did run, so its error comes as JSON, unlike the plain
// text of a refused request.
TEST_F(HandlerTest, ActionFailureIsA400WithTheTextInTheUsersLanguage) {
  controller.state.Language = "en";
  const auto response = post("fail", "{}");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "{\"error\":\"Choose an available location.\"}\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
}

// The content type must be exactly "application/json": even a charset parameter gives 415. With
// the right type, an empty body, broken JSON, an array or a bare string gives 400.
TEST_F(HandlerTest, ActionBodiesAreCheckedBeforeAnythingRuns) {
  const struct {
    std::string contentType;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"application/json; charset=utf-8", "{}", 415, "JSON required\n"},
      {"text/json", "{}", 415, "JSON required\n"},
      {"", "{}", 415, "JSON required\n"},
      {"application/json", "[]", 400, "Invalid JSON\n"},
      {"application/json", "\"connect\"", 400, "Invalid JSON\n"},
      {"application/json", "", 400, "Invalid JSON\n"},
      {"application/json", "{\"a\":", 400, "Invalid JSON\n"},
      {"application/json", "{'a':1}", 400, "Invalid JSON\n"},
  };
  for (const auto& c : cases) {
    const auto response = post("connect", c.body, c.contentType);
    EXPECT_EQ(response.status, c.status) << c.contentType << " " << c.body;
    EXPECT_EQ(response.body, c.text) << c.body;
  }
  // The statuses alone would not show this: no refused request may have reached the controller.
  EXPECT_TRUE(controller.calls.empty());
}

}  // namespace
}  // namespace keln::ui
