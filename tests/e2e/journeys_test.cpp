// Journeys of a user through the page: sign-up, sign-in, connect, the service's own decisions.
#include <algorithm>

#include "tests/e2e/journey.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// A linear scan, so an empty list gives false. Each entry must carry an "id", because operator[]
// on a const json does not add a missing key.
bool listed(const json& locations, std::string_view id) {
  return std::ranges::any_of(locations, [&](const json& location) { return location["id"] == id; });
}

// One account goes from sign-up to quit, and each step builds on the state the step before it
// left, so the order matters.
TEST_F(Journey, RegisterVerifySignInConnectAndLeave) {
  const auto registered = act("register", {{"email", "new.user@keln.test"}, {"password", "long-enough-1"}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  auto state = page.state();
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["email"], "new.user@keln.test");
  EXPECT_NE(state["notice"], "");  // the verification mail was sent
  const auto mails = service->must("GET", "/mails");
  ASSERT_TRUE(std::ranges::any_of(mails, [](const json& mail) { return mail["email"] == "new.user@keln.test"; }))
      << mails.dump();
  // Verification goes straight to the service, not through the page, and comes before the logout
  // so that the sign-in below uses a verified account.
  service->must("POST", "/verify", {{"email", "new.user@keln.test"}});

  ASSERT_EQ(act("logout").status, 200);
  EXPECT_EQ(page.state()["authenticated"], false);
  signIn("new.user@keln.test", "long-enough-1");

  // refresh() repeats while the core is busy with a refresh of its own, so the state read next
  // follows one that ran to its end.
  ASSERT_EQ(refresh().status, 200);
  state = page.state();
  for (const auto* id : {"nl-ams", "de-lim", "ua-lwo", "jp-tyo"}) EXPECT_TRUE(listed(state["locations"], id)) << id;
  EXPECT_TRUE(state["quota"].contains("remainingBytes")) << state["quota"];
  EXPECT_FALSE(state["billing"]["packs"].empty()) << state["billing"];

  // A failed ASSERT inside connectTo only returns from that helper; the wrapper is what ends the
  // test here.
  ASSERT_NO_FATAL_FAILURE(connectTo("ua-lwo"));
  // Exactly one request is expected: neither the status polling nor the refresh inside connectTo
  // may ask the host to connect again.
  const auto connects = host->requests("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["params"]["location"], "ua-lwo");
  EXPECT_NE(connects[0]["params"]["config"].get<std::string>().find("[Interface]"), std::string::npos);
  // "connected" may show before any traffic is counted, so this waits for the first bytes.
  // waitState also returns on timeout, which is why the count is checked again below.
  state = waitState([](const json& s) { return s["tunnel"]["rx"].get<std::uint64_t>() > 0; });
  EXPECT_GT(state["tunnel"]["rx"].get<std::uint64_t>(), 0u);

  ASSERT_EQ(act("disconnect").status, 200);
  // Read without waiting: the host must have brought the tunnel down by the time the action is
  // answered. The page's status may follow later, so it is polled.
  EXPECT_FALSE(host->running());
  EXPECT_EQ(waitState([](const json& s) { return s["status"] == "disconnected"; })["status"], "disconnected");

  ASSERT_EQ(act("settings", {{"autoConnect", true}}).status, 200);
  EXPECT_EQ(page.state()["preferences"]["autoConnect"], true);
  ASSERT_EQ(act("logout").status, 200);
  EXPECT_EQ(page.state()["authenticated"], false);

  const auto quit = act("quit");
  EXPECT_EQ(quit.status, 200);
  // TearDown still runs stopCore on this core and expects exit status 0 there as well.
  EXPECT_EQ(core->waitExit(), 0);
}

TEST_F(Journey, TheSessionAndThePreferencesSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(act("settings", {{"location", "jp-tyo"}}).status, 200);
  // Taken before stopCore, which destroys the host double that holds the blob.
  const auto blob = host->savedBlob();
  stopCore();
  // Core, host double and page are all new, while the service keeps running with its accounts. The
  // blob is the only thing handed from the old core to the new one.
  launchCore(blob);
  // Locations are waited for, since the first state after start-up may come before the account
  // data has been fetched.
  const auto state = waitState([](const json& s) { return !s["locations"].empty(); });
  EXPECT_EQ(state["authenticated"], true);
  EXPECT_EQ(state["email"], demoEmail);
  EXPECT_EQ(state["preferences"]["location"], "jp-tyo");
}

// A second connect while the first one's tunnel runs is refused with its text, and leaves the
// running tunnel to come up as it would.
TEST_F(Journey, ASecondConnectLeavesTheRunningTunnelAlone) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(act("settings", {{"location", "nl-ams"}}).status, 200);
  ASSERT_EQ(act("connect").status, 200);
  // The second connect must meet a request the host has already received.
  ASSERT_TRUE(host->waitFor("connect"));
  const auto again = act("connect");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body.value("error", ""), "Спочатку відключіть поточну VPN-сесію.");
  // The refusal may be shown until the tunnel reports in; the status never turns to "error".
  EXPECT_NE(page.state()["status"], "error");
  const auto state = waitState([](const json& s) { return s["status"] == "connected"; });
  EXPECT_EQ(state["status"], "connected") << state.dump();
}

TEST_F(Journey, ProductEventsReachTheServiceUnderTheAccount) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_EQ(act("product-event", {{"event", "screen_view"}, {"screen", "locations"}}).status, 200);
  // Uploads come in batches, so wait for the page's own event too.
  json events;
  // The list is fetched anew on each try. Searching its dumped text keeps the check independent of
  // how the events are nested.
  EXPECT_TRUE(eventually([&] {
    events = service->must("GET", "/events");
    return events.dump().find("screen_view") != std::string::npos;
  }));
  const auto names = events.dump();
  // This event was not sent by the test; signing in has to produce it.
  EXPECT_NE(names.find("auth_result"), std::string::npos) << names;
  EXPECT_NE(names.find("screen_view"), std::string::npos) << names;
}

TEST_F(Journey, ABackendRefusalAfterAFreshTokenSignsOutAndStopsTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connectTo("nl-ams"));
  // The backend keeps refusing the account even after the core fetched a fresh token.
  service->must("POST", "/faults",
                {{"host", "api"},
                 {"method", "GET"},
                 {"path", "/me"},
                 {"status", 401},
                 {"body", R"({"code":"UNAUTHENTICATED","message":"account suspended"})"},
                 {"contentType", "application/json"},
                 {"delayMs", 0},
                 {"times", 0}});
  // connectTo has already let the core's own refresh pass, so this one meets the fault. refresh()
  // retries only on the "busy" text, so the refusal comes back at once.
  EXPECT_EQ(refresh().status, 400);
  EXPECT_FALSE(host->running());
  const auto state = page.state();
  EXPECT_EQ(state["authenticated"], false);
  EXPECT_EQ(state["status"], "disconnected");  // the forced stop went through
  EXPECT_NE(state["notice"], "");
  // The stored session stays; the next refresh decides again.
  EXPECT_TRUE(json::parse(host->savedBlob()).contains("session"));
}

TEST_F(Journey, AnExpiredTokenIsRefreshedWithoutTheUserNoticing) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  // The core is not told and still holds the old token, so it learns of the expiry only from the
  // refresh below.
  service->must("POST", "/tokens/expire", {{"email", demoEmail}});
  EXPECT_EQ(refresh().status, 200);
  EXPECT_EQ(page.state()["authenticated"], true);
}

TEST_F(Journey, ExhaustedQuotaStopsTheRunningTunnel) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connectTo("nl-ams"));
  service->must("POST", "/quota", {{"email", demoEmail}, {"remainingBytes", 0}});
  // The outcome is not checked; what counts is the effect on the tunnel and the notice.
  refresh();
  EXPECT_FALSE(host->running());
  const auto state = page.state();
  EXPECT_EQ(state["notice"], "Трафік закінчився. Поповніть баланс для нового підключення.");
  EXPECT_NE(state["status"], "connected");
  EXPECT_NE(act("connect").status, 200);  // the service refuses a new configuration
  EXPECT_FALSE(host->running());
}

TEST_F(Journey, AProfileDisabledElsewhereStopsTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(connectTo("de-lim"));
  // The device id comes from the core's saved blob, so the profile disabled is the one this core
  // runs on.
  service->must("POST", "/profiles", {{"email", demoEmail}, {"deviceId", deviceId()}, {"enabled", false}});
  refresh();
  EXPECT_FALSE(host->running());
  EXPECT_NE(page.state()["notice"], "");
  // Losing the profile ends the tunnel but not the session, unlike a refusal of the account
  // itself.
  EXPECT_EQ(page.state()["authenticated"], true);
}

TEST_F(Journey, APartialRefreshFailureKeepsTheRestAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  service->must("POST", "/faults",
                {{"host", "api"},
                 {"method", "GET"},
                 {"path", "/billing/state"},
                 {"status", 503},
                 {"body", R"({"code":"UNAVAILABLE","message":"down for maintenance"})"},
                 {"contentType", "application/json"},
                 {"delayMs", 0},
                 {"times", 0}});
  // An unusual amount, so finding it in the state proves that the quota came from this refresh and
  // not from an earlier one.
  service->must("POST", "/quota", {{"email", demoEmail}, {"remainingBytes", 1234567}});
  // One failed part makes the whole action answer 400, even though the other parts are stored.
  EXPECT_EQ(refresh().status, 400);
  const auto state = page.state();
  EXPECT_NE(state["error"], "");
  EXPECT_EQ(state["quota"]["remainingBytes"], 1234567);
  EXPECT_EQ(state["authenticated"], true);
}

TEST_F(Journey, UpdateCheckAgainstTheWebsite) {
  const auto release = [](const std::string& version, const std::string& url) {
    return json{{"version", version}, {"url", url}, {"sha256", std::string(64, 'a')}}.dump();
  };
  // Nothing published yet.
  ASSERT_EQ(act("update").status, 200);
  // With no release to offer, the notice names 0.1.2, the same version that is published next and
  // opens nothing.
  EXPECT_NE(page.state()["notice"].get<std::string>().find("0.1.2"), std::string::npos);

  service->must("PUT", "/release", release("0.1.2", "https://keln.test/downloads/macos/Keln-0.1.2.dmg"));
  ASSERT_EQ(act("update").status, 200);
  EXPECT_NE(page.state()["notice"].get<std::string>().find("0.1.2"), std::string::npos);
  EXPECT_TRUE(host->requests("open").empty());

  // Versions must be compared number by number: 10 is above 2, so 0.1.10 is newer, while as text
  // "0.1.10" sorts before "0.1.2".
  const std::string installer = "https://keln.test/downloads/macos/Keln-0.1.10.dmg";
  service->must("PUT", "/release", release("0.1.10", installer));
  ASSERT_EQ(act("update").status, 200);
  EXPECT_NE(page.state()["notice"].get<std::string>().find("0.1.10"), std::string::npos);
  ASSERT_EQ(host->requests("open").size(), 1u);
  EXPECT_EQ(host->requests("open")[0]["params"]["url"], installer);

  // An installer elsewhere than the website's own download area is never opened.
  service->must("PUT", "/release", release("0.2.0", "https://keln.test:8443/downloads/macos/Keln-0.2.0.dmg"));
  // 0.2.0 is newer than the releases before it and the host name matches, so it is the port 8443
  // that makes the address unacceptable.
  EXPECT_EQ(act("update").status, 400);
  EXPECT_NE(page.state()["error"], "");
  // Still the one request from 0.1.10.
  EXPECT_EQ(host->requests("open").size(), 1u);
}

}  // namespace
}  // namespace keln::testing
