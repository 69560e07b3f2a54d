/*
 * Checks how a development service's backend answers calls about tokens, devices, configs, quota,
 * sessions, diagnostics, faults and locations. The fixture gives each test its own RunningService
 * and a token for the demo account. Many tests change the service through control() and then look
 * at the effect through backend(), so the order of calls within a test matters: later expectations
 * build on the state that earlier calls left behind.
 */
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/tools/dev_service/running_service.h"

namespace keln::testing {
namespace {

using json = nlohmann::json;

// Made 64 bits wide before the shift, since products such as 10 * gibibyte do not fit in 32 bits.
constexpr std::int64_t gibibyte = std::int64_t{1} << 30;

json issueBody(const std::string& deviceId, const std::string& locationId = "nl-ams") {
  return {{"deviceId", deviceId},
          {"deviceName", "Keln macOS"},
          {"locationId", locationId},
          {"platform", "macos_wireguard"}};
}

class BackendApi : public ::testing::Test {
 protected:
  // Passes the same device id in the body and as the call's own device, because the service
  // refuses a request in which the two differ.
  Answer issue(const std::string& deviceId, const std::string& locationId = "nl-ams") {
    return service.backend("POST", "/vpn/issueConfig", token, issueBody(deviceId, locationId), deviceId);
  }

  // Must stay above `token`: members are initialised in the order of their declaration, and the
  // token comes from the running service.
  RunningService service;
  std::string token = service.demoIdToken();
};

TEST_F(BackendApi, CallsWithoutAValidTokenGet401InTheBackendShape) {
  // Shows first that a demo token is accepted, so the 401 answers below cannot come from an
  // endpoint that refuses everyone.
  ASSERT_EQ(service.backend("GET", "/me/quota", token).status, 200);
  // Has to be fetched before the call below, which ends the tokens the demo account holds at that
  // moment; a token fetched later is valid again, as the last line of the test checks.
  const std::string expired = service.demoIdToken();
  ASSERT_EQ(service.control("POST", "/tokens/expire", {{"email", "demo@keln.test"}}).status, 200);
  for (const std::string& bad : {std::string(), std::string("not-a-token"), expired}) {
    SCOPED_TRACE(bad);
    const auto answer = service.backend("GET", "/me/quota", bad);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.json["code"], "UNAUTHORIZED");
    EXPECT_TRUE(answer.json["message"].is_string());
  }
  // A fresh token after the expiry works again.
  EXPECT_EQ(service.backend("GET", "/me/quota", service.demoIdToken()).status, 200);
}

TEST_F(BackendApi, DeviceHeadersAreRequired) {
  const auto noDevice = service.backend("GET", "/vpn/session", token, nullptr, "");
  EXPECT_EQ(noDevice.status, 400);
  EXPECT_EQ(noDevice.json["code"], "DEVICE_ID_REQUIRED");
  // The body names device-b while the call itself comes from device-a.
  const auto otherDevice = service.backend("POST", "/vpn/issueConfig", token, issueBody("device-b"), "device-a");
  EXPECT_EQ(otherDevice.status, 400);
  EXPECT_EQ(otherDevice.json["code"], "DEVICE_MISMATCH");
  // An unknown path gives 404, while a known path with the wrong method gives 405.
  EXPECT_EQ(service.backend("GET", "/vpn/nowhere", token).status, 404);
  EXPECT_EQ(service.backend("POST", "/me/quota", token).status, 405);
}

TEST_F(BackendApi, IssueConfigReportsTheDeviceItReplaced) {
  const auto first = issue("device-a");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["replacedPreviousDevice"], false);
  const std::string config = first.json["wgConfig"];
  EXPECT_GE(config.size(), 50u);
  EXPECT_NE(config.find("[Interface]\nPrivateKey = "), std::string::npos) << config;
  EXPECT_NE(config.find("[Peer]\nPublicKey = "), std::string::npos) << config;
  // Issuing again to the same device replaces no other device, so the flag stays false.
  EXPECT_EQ(issue("device-a").json["replacedPreviousDevice"], false);

  const auto second = issue("device-b", "jp-tyo");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json["replacedPreviousDevice"], true);
  EXPECT_NE(second.json["wgConfig"], first.json["wgConfig"]);

  const auto profiles = service.backend("GET", "/vpn/profiles", token).json["items"];
  // Three configs were issued but only two profiles exist, so the repeated issue to device-a added
  // none. The replaced profile stays in the list, disabled, ahead of the newer one.
  ASSERT_EQ(profiles.size(), 2u) << profiles.dump();
  EXPECT_EQ(profiles[0]["deviceId"], "device-a");
  EXPECT_EQ(profiles[0]["enabled"], false);
  EXPECT_EQ(profiles[1]["deviceId"], "device-b");
  EXPECT_EQ(profiles[1]["enabled"], true);

  const auto session = service.backend("GET", "/vpn/session", token, nullptr, "device-b").json;
  EXPECT_EQ(session["status"], "active");
  EXPECT_EQ(session["location"]["id"], "jp-tyo");
  EXPECT_EQ(session["location"]["city"], "Tokyo");
}

TEST_F(BackendApi, TrafficIsChargedToTheAllowanceThenTheWallet) {
  // Asks the service again at each use, so each expectation sees the charges made up to that
  // point.
  const auto quota = [&] { return service.backend("GET", "/me/quota", token).json; };
  EXPECT_EQ(quota()["usedBytes"], 2 * gibibyte);
  EXPECT_EQ(quota()["limitBytes"], 10 * gibibyte);
  ASSERT_EQ(issue("device-a").status, 200);
  ASSERT_EQ(
      service
          .control("POST", "/traffic", {{"email", "demo@keln.test"}, {"rxBytes", 3 * gibibyte}, {"txBytes", gibibyte}})
          .status,
      200);
  // The 2 GiB used at the start plus 3 received and 1 sent.
  EXPECT_EQ(quota()["usedBytes"], 6 * gibibyte);
  // Counters are totals: reporting them again charges only the growth.
  ASSERT_EQ(service
                .control("POST", "/traffic",
                         {{"email", "demo@keln.test"}, {"rxBytes", 8 * gibibyte}, {"txBytes", 2 * gibibyte}})
                .status,
            200);
  const auto after = quota();
  // The totals are now 8 + 2 = 10 GiB, which is 6 more than the 4 reported before. Of these, 4
  // fill the allowance from 6 up to its limit of 10, and the other 2 come out of the 5 in the
  // wallet, leaving 3.
  EXPECT_EQ(after["usedBytes"], 10 * gibibyte);
  EXPECT_EQ(after["balance"]["walletAvailableBytes"], 5 * gibibyte - 2 * gibibyte);
  EXPECT_EQ(after["remainingBytes"], 3 * gibibyte);
  const auto session = service.backend("GET", "/vpn/session", token).json;
  // The session shows the reported total, not the growth that was charged.
  EXPECT_EQ(session["rxBytes"], 8 * gibibyte);
  EXPECT_EQ(session["connectionState"], "connected");
}

TEST_F(BackendApi, NoConfigWithoutDataOrAVerifiedAddress) {
  ASSERT_EQ(service.control("POST", "/quota", {{"email", "demo@keln.test"}, {"remainingBytes", 0}}).status, 200);
  EXPECT_EQ(service.backend("GET", "/me/quota", token).json["remainingBytes"], 0);
  const auto exhausted = issue("device-a");
  EXPECT_EQ(exhausted.status, 403);
  EXPECT_EQ(exhausted.json["code"], "QUOTA_EXCEEDED");

  // Uses a second account, which the quota change above does not touch, so the refusal below is
  // about its address.
  ASSERT_EQ(
      service.control("POST", "/accounts", {{"email", "new@keln.test"}, {"password", "secret1"}, {"verified", false}})
          .status,
      200);
  // Signing in already works for an unverified address; the refusal comes only when a config is
  // asked for.
  const auto signIn = service.identity("signInWithPassword", {{"email", "new@keln.test"}, {"password", "secret1"}});
  const auto unverified =
      service.backend("POST", "/vpn/issueConfig", signIn.json["idToken"], issueBody("device-n"), "device-n");
  EXPECT_EQ(unverified.status, 403);
  EXPECT_EQ(unverified.json["code"], "EMAIL_NOT_VERIFIED");
}

TEST_F(BackendApi, DisablingTheSessionsProfileEndsTheSession) {
  ASSERT_EQ(issue("device-a").status, 200);
  // Disables the profile from the control side, without a request from the device; the profile
  // list and the session must both show the change.
  ASSERT_EQ(
      service.control("POST", "/profiles", {{"email", "demo@keln.test"}, {"deviceId", "device-a"}, {"enabled", false}})
          .status,
      200);
  EXPECT_EQ(service.backend("GET", "/vpn/profiles", token).json["items"][0]["enabled"], false);
  EXPECT_EQ(service.backend("GET", "/vpn/session", token).json["status"], "inactive");
}

TEST_F(BackendApi, DiagnosticsAcceptsEachIdentifiedEventOnce) {
  // Only the first of the three entries is an object with an id. The other two are left out of
  // `accepted` and do not make the whole upload fail.
  const json upload = {
      {"events", json::array({{{"id", "e-1"}, {"event", "app_open"}, {"at", 1}, {"fields", json::object()}},
                              {{"event", "no_id"}},
                              "not an object"})}};
  http::Headers headers;
  headers.set("Authorization", "Bearer " + token);
  headers.set("X-KELN-Client-Platform", "macos_wireguard");
  headers.set("Content-Type", "application/json");
  // Sends the same upload twice. Both answers accept e-1, so a client that repeats an upload gets
  // the same reply, but the list read afterwards holds the event only once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto answer = service.call("POST", "https://api.keln.test/me/clientDiagnostics", upload.dump(), headers);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json["accepted"], json::array({"e-1"}));
  }
  const auto events = service.control("GET", "/events").json;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], upload["events"][0]);
}

TEST_F(BackendApi, FaultsAnswerTheMatchingRequestsForAsLongAsAsked) {
  ASSERT_EQ(service
                .control("POST", "/faults",
                         {{"host", "api"},
                          {"method", "GET"},
                          {"path", "/me/quota"},
                          {"status", 503},
                          {"body", R"({"code":"MAINTENANCE","message":"Back soon."})"},
                          {"times", 1}})
                .status,
            200);
  const auto faulty = service.backend("GET", "/me/quota", token);
  EXPECT_EQ(faulty.status, 503);
  EXPECT_EQ(faulty.json["code"], "MAINTENANCE");
  // `times` was 1, so the fault is used up and the normal answer is back.
  EXPECT_EQ(service.backend("GET", "/me/quota", token).status, 200);

  // Without `times` the fault keeps answering until it is deleted. It applies to its own path
  // only, so /me/quota still works meanwhile.
  ASSERT_EQ(service.control("POST", "/faults", {{"host", "api"}, {"path", "/vpn/session"}, {"status", 500}}).status,
            200);
  EXPECT_EQ(service.backend("GET", "/vpn/session", token).status, 500);
  EXPECT_EQ(service.backend("GET", "/vpn/session", token).status, 500);
  EXPECT_EQ(service.backend("GET", "/me/quota", token).status, 200);
  ASSERT_EQ(service.control("DELETE", "/faults").status, 200);
  EXPECT_EQ(service.backend("GET", "/vpn/session", token).status, 200);

  EXPECT_EQ(service.control("POST", "/faults", {{"host", "elsewhere"}, {"status", 500}}).status, 400);
}

TEST_F(BackendApi, ADelayedFaultAnswersNoSooner) {
  ASSERT_EQ(service
                .control("POST", "/faults",
                         {{"host", "website"},
                          {"path", "/terms/"},
                          {"status", 200},
                          {"body", "late"},
                          {"contentType", "text/plain"},
                          {"delayMs", 150},
                          {"times", 1}})
                .status,
            200);
  // Started after the fault is in place, so only the delayed call is timed. The check has no upper
  // bound, since a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  const auto answer = service.call("GET", "https://keln.test/terms/");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(answer.body, "late");
  EXPECT_EQ(answer.headers.get("Content-Type").value_or(""), "text/plain");
}

TEST_F(BackendApi, ACutFaultBreaksTheAnswerOffAfterItsHead) {
  const json cut = {{"host", "api"}, {"path", "/me/quota"}, {"status", 200}, {"body", R"({"remainingBytes":1})"},
                    {"cut", true},   {"times", 1}};
  ASSERT_EQ(service.control("POST", "/faults", cut).status, 200);
  http::ClientRequest request;
  request.url = "https://api.keln.test/me/quota";
  // Uses the client directly to see `bodyBroken`. The head arrives whole, so the send itself
  // succeeds with status 200 and only the body is marked as broken. The request sets no token, and
  // the fault answers it all the same.
  const auto broken = service.client().send(Context::background().withTimeout(keln::testing::patience), request);
  ASSERT_TRUE(broken) << broken.error().text;
  EXPECT_EQ(broken->status, 200);
  EXPECT_TRUE(broken->bodyBroken);
  // The full body has 20 characters, so it breaks off after 10.
  EXPECT_EQ(broken->body, R"({"remainin)");  // the first half
  EXPECT_EQ(service.backend("GET", "/me/quota", token).status, 200);

  // Each round spoils one field in a fresh copy of the valid fault: a flag that is not a boolean,
  // an empty body that leaves nothing to cut, and 204, a status that carries no body.
  for (const auto& [name, value] : {std::pair<std::string, json>{"cut", "yes"}, {"body", ""}, {"status", 204}}) {
    SCOPED_TRACE(name);
    json wrong = cut;
    wrong[name] = value;
    const auto refused = service.control("POST", "/faults", wrong);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.json["error"].is_string());
  }
}

TEST_F(BackendApi, LocationsListTheRecommendedAndEveryRegion) {
  const auto answer = service.backend("GET", "/vpn/locations", token).json;
  ASSERT_EQ(answer["recommended"].size(), 2u);
  // Compares the whole object, so an additional or missing field fails as well as a wrong value.
  EXPECT_EQ(answer["recommended"][0],
            json({{"id", "nl-ams"}, {"country", "Netherlands"}, {"countryCode", "NL"}, {"city", "Amsterdam"}}));
  EXPECT_EQ(answer["recommended"][1]["city"], "Limburg an der Lahn");
  std::vector<std::string> regions;
  // Collecting the names first lets one comparison check their number, spelling and order.
  for (const auto& region : answer["regions"]) regions.push_back(region["name"]);
  EXPECT_EQ(regions, (std::vector<std::string>{"Europe", "Asia", "Americas"}));
  EXPECT_EQ(answer["regions"][0]["locations"].size(), 4u);
}

}  // namespace
}  // namespace keln::testing
