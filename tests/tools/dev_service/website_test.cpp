/*
 * Sends the development service requests for its website, identity and API hosts and checks the
 * answers, while control calls set up or read its state from the side. A typical test changes
 * something through control, looks at it through a public URL, then undoes it or reads what was
 * recorded. Control calls don't appear in the request log, so the tests can count exactly the
 * requests they made themselves.
 */
#include <gtest/gtest.h>

#include "tests/tools/dev_service/running_service.h"

namespace keln::testing {
namespace {

using json = nlohmann::json;

// GoogleTest builds a new fixture for each test, so each has a service of its own. The exact
// counts below, such as one analytics event or two requests, depend on that.
class Website : public ::testing::Test {
 protected:
  RunningService service;
};

TEST_F(Website, ReleaseManifestIsServedOnlyWhilePublished) {
  const std::string url = "https://keln.test/downloads/macos/latest.json";
  const auto unpublished = service.call("GET", url);
  EXPECT_EQ(unpublished.status, 404);
  EXPECT_EQ(unpublished.body, "404 page not found\n");

  const std::string manifest = R"({"version":"0.1.10","url":"https://keln.test/downloads/macos/Keln-0.1.10.dmg"})";
  // Sent raw because the body is later compared as text. A trip through nlohmann::json would sort
  // the keys and put "url" before "version", and the comparison would fail although the content is
  // the same.
  ASSERT_EQ(service.controlRaw("PUT", "/release", manifest).status, 200);
  const auto published = service.call("GET", url);
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(published.body, manifest);
  EXPECT_EQ(service.call("GET", "https://www.keln.test/downloads/macos/latest.json").body, manifest);

  // Takes the service back to the first state: the same URL has to give 404 again, not the last
  // manifest.
  ASSERT_EQ(service.control("DELETE", "/release").status, 200);
  EXPECT_EQ(service.call("GET", url).status, 404);
}

TEST_F(Website, PagesAreServedByPathAndHost) {
  // An empty contentType means that the header isn't checked, as for the redirect.
  struct Case {
    std::string url;
    int status;
    std::string contentType;
  };
  // The host counts as well as the path: "/" gives 200 on keln.test but 404 on unknown.keln.test.
  // "/terms" without its last slash is a redirect, not a page.
  const Case cases[] = {
      {"https://keln.test/", 200, "text/html; charset=utf-8"},
      {"https://keln.test/account/", 200, "text/html; charset=utf-8"},
      {"https://www.keln.test/terms/", 200, "text/html; charset=utf-8"},
      {"https://keln.test/privacy/", 200, "text/html; charset=utf-8"},
      {"https://keln.test/account/macos/", 200, "text/html; charset=utf-8"},
      {"https://keln.test/account/macos/google.js", 200, "text/javascript; charset=utf-8"},
      {"https://keln.test/windows/analytics/", 200, "text/html; charset=utf-8"},
      {"https://keln.test/windows/analytics/analytics-protocol.js", 200, "text/javascript; charset=utf-8"},
      {"https://keln.test/mailbox/", 200, "text/html; charset=utf-8"},
      {"https://keln.test/mailbox/mailbox.js", 200, "text/javascript; charset=utf-8"},
      {"https://keln.test/mailbox/mails", 200, "application/json; charset=utf-8"},
      {"https://keln.test/terms", 301, ""},
      {"https://keln.test/nothing-here/", 404, "text/plain; charset=utf-8"},
      {"https://unknown.keln.test/", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // All cases share the same lines, so without the trace a failure wouldn't tell which URL it
    // was.
    SCOPED_TRACE(c.url);
    const auto answer = service.call("GET", c.url);
    EXPECT_EQ(answer.status, c.status);
    if (!c.contentType.empty()) {
      // A missing header becomes an empty string and fails the comparison with both values shown.
      EXPECT_EQ(answer.headers.get("Content-Type").value_or(""), c.contentType);
    }
  }
  // The call returns the redirect itself and doesn't follow it, so its target can be checked.
  EXPECT_EQ(service.call("GET", "https://keln.test/terms").headers.get("Location").value_or(""), "/terms/");
  const auto google = service.call("GET", "https://keln.test/account/macos/");
  // The page may send its form to the loopback address on any port. Only this part of the policy
  // is fixed here; the rest may change without failing the test.
  EXPECT_NE(google.headers.get("Content-Security-Policy").value_or("").find("form-action http://127.0.0.1:*"),
            std::string::npos);
}

TEST_F(Website, GoogleTokensAndRelayedEventsAreTakenOnlyFromTheWebsitesPages) {
  // One set of headers goes through three stages: no Origin, a foreign one, then the website's
  // own. The first request names an account that exists, so its 403 comes from the missing Origin
  // and not from the email.
  http::Headers headers;
  headers.set("Content-Type", "application/json");
  EXPECT_EQ(
      service.call("POST", "https://keln.test/account/macos/token", R"({"email":"alex.google@keln.test"})", headers)
          .status,
      403);
  headers.set("Origin", "https://evil.example");
  EXPECT_EQ(service.call("POST", "https://keln.test/windows/analytics/collect", R"({"type":"event"})", headers).status,
            403);

  headers.set("Origin", "https://keln.test");
  // Now the Origin is right and the email is unknown: 400 in place of 403 shows that the request
  // got past the origin check.
  EXPECT_EQ(
      service.call("POST", "https://keln.test/account/macos/token", R"({"email":"someone@else.test"})", headers).status,
      400);
  const std::string relayed =
      R"({"type":"event","clientId":"c1","name":"vpn_connected","params":{"location_id":"nl-ams"}})";
  EXPECT_EQ(service.call("POST", "https://keln.test/windows/analytics/collect", relayed, headers).status, 200);
  const auto analytics = service.control("GET", "/analytics").json;
  // Exactly one event: the one refused with 403 left nothing behind.
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0]["name"], "vpn_connected");

  const auto accounts = service.control("GET", "/google-accounts").json;
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["email"], "alex.google@keln.test");
  EXPECT_EQ(accounts[1]["name"], "Sam Tester");
}

TEST_F(Website, EveryRequestIsLoggedWithItsHeadersUntilCleared) {
  // Getting the token is itself a sign-in over HTTP, so it is the first of the two logged requests
  // and the API call is the second.
  const auto token = service.demoIdToken();
  service.backend("GET", "/vpn/locations", token);
  const auto requests = service.control("GET", "/requests").json;
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["host"], "identity.keln.test");
  EXPECT_EQ(requests[0]["path"], "/v1/accounts:signInWithPassword");
  EXPECT_EQ(requests[0]["query"], "key=KELN-DEVELOPMENT-WEB-API-KEY-0000000000");
  const auto& last = requests[1];
  EXPECT_EQ(last["host"], "api.keln.test");
  EXPECT_EQ(last["method"], "GET");
  EXPECT_EQ(last["path"], "/vpn/locations");
  EXPECT_EQ(last["headers"]["Authorization"], "Bearer " + token);
  // The test names no device; the backend helper adds this header by itself.
  EXPECT_EQ(last["headers"]["X-KELN-Device-Id"], "device-a");
  EXPECT_EQ(last["body"], "");

  ASSERT_EQ(service.control("DELETE", "/requests").status, 200);
  EXPECT_EQ(service.control("GET", "/requests").json, json::array());
}

TEST_F(Website, ResetRestoresTheSeedData) {
  ASSERT_EQ(service.control("POST", "/accounts", {{"email", "extra@keln.test"}, {"password", "secret1"}}).status, 200);
  // Makes the identity host answer 500. If the reset left this in place, the sign-ins below would
  // give 500 and not the expected 400 and 200.
  ASSERT_EQ(service.control("POST", "/faults", {{"host", "identity"}, {"status", 500}}).status, 200);
  ASSERT_EQ(service.control("POST", "/reset").status, 200);
  EXPECT_EQ(service.identity("signInWithPassword", {{"email", "extra@keln.test"}, {"password", "secret1"}}).status,
            400);
  EXPECT_EQ(
      service.identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}).status,
      200);
  // The two sign-ins since the reset; the failed one is logged like the other.
  EXPECT_EQ(service.control("GET", "/requests").json.size(), 2u);
}

TEST_F(Website, ControlCallsNeedWellFormedBodies) {
  // Needs the raw call, since the other one takes JSON and couldn't send this text.
  const auto notJson = service.controlRaw("POST", "/quota", "remainingBytes=0");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_TRUE(notJson.json["error"].is_string());
  EXPECT_EQ(service.control("POST", "/quota", {{"email", "demo@keln.test"}, {"remainingBytes", -1}}).status, 400);
  EXPECT_EQ(service.control("POST", "/quota", {{"email", "nobody@keln.test"}, {"remainingBytes", 0}}).status, 400);
  EXPECT_EQ(service.control("POST", "/traffic", {{"email", "demo@keln.test"}, {"rxBytes", 1}, {"txBytes", 1}}).status,
            400);
  // The demo account is part of the seed data, so this is a duplicate: an error, not a change of
  // password.
  EXPECT_EQ(service.control("POST", "/accounts", {{"email", "demo@keln.test"}, {"password", "secret1"}}).status, 400);
  EXPECT_EQ(service.control("GET", "/nothing").status, 404);
}

}  // namespace
}  // namespace keln::testing
