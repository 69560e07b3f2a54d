/*
 * Runs App::Refresh against prepared backend answers and a fake host, then checks the outcome, the
 * Snapshot and the calls the host received. A test usually builds an app with stored preferences,
 * overrides the answer of one endpoint and refreshes; where a stop is expected, the poll must
 * first have seen a running tunnel. Together the tests separate answers that end the session or
 * the tunnel from failures that only leave some data old.
 */
#include "tests/core/app/app_fixture.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view noDataLeft = "Трафік закінчився. Поповніть баланс для нового підключення.";
constexpr std::string_view endedElsewhere =
    "Цю сесію завершено на іншому пристрої. Для нового підключення натисніть кнопку.";

class RefreshTest : public AppTest {
 protected:
  // Tests that need other preferences or a signed-out app call build again before they act.
  void SetUp() override { build(true, R"({"location":"nl-ams"})"); }
  // A tunnel the poll has seen running, so the refresh has one to stop.
  void running() {
    // The host reports a run only for this one poll and is then set back to stopped, so a later
    // refresh knows of the run from the app's own state.
    platform.setStatus(runningTunnel(Time::now(), 5s, 5s));
    pollTunnel(*app);
    platform.setStatus(hostTunnel(true));
  }
};

TEST_F(RefreshTest, SignedOutByTheBackendStopsTheTunnel) {
  // Any one of these three endpoints answering 401 is enough to sign out, even when the others
  // succeed.
  for (const auto* path : {"/me", "/vpn/session", "/vpn/profiles"}) {
    SCOPED_TRACE(path);
    build(true, R"({"language":"uk"})");
    running();
    answer(path, {401, R"({"code":"UNAUTHENTICATED"})"});
    const auto outcome = app->Refresh(Context::background());
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().api);
    const auto state = app->Snapshot();
    EXPECT_FALSE(state.Authenticated);
    EXPECT_EQ(state.Status, TunnelState::Disconnected);
    EXPECT_FALSE(state.Tunnel.Running);
    EXPECT_FALSE(state.Error.empty());
    EXPECT_EQ(state.Notice, state.Error);
    EXPECT_EQ(platform.calls().back(), "disconnect");
    // Puts a successful answer back, so that the next round fails only at its own path.
    answer(path, {200, "{}"});
  }
}

TEST_F(RefreshTest, FailedForcedStopIsTheRefreshsError) {
  running();
  answer("/me", {410, R"({"code":"GONE"})"});
  // The 410 leads to a forced stop, and the host then refuses it. The host's text replaces the
  // backend's error in the outcome, and the status becomes Error because the tunnel could not be
  // stopped.
  platform.failing("disconnect", "host refused");
  const auto outcome = app->Refresh(Context::background());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "host refused");
  EXPECT_EQ(app->Snapshot().Status, TunnelState::Error);
}

TEST_F(RefreshTest, NoDataLeftStopsOnlyARunningTunnel) {
  build(true, R"({"language":"uk","location":"nl-ams"})");
  // The same zero quota is refreshed twice. Without a run it is only stored, with no notice and no
  // host call; once the poll has seen a run, it stops the tunnel and sets the notice.
  answer("/me/quota", {200, R"({"remainingBytes":0})"});
  ASSERT_TRUE(app->Refresh(Context::background()));
  EXPECT_EQ(app->Snapshot().Quota["remainingBytes"], 0);
  EXPECT_EQ(app->Snapshot().Notice, "");
  EXPECT_TRUE(platform.calls().empty());

  running();
  ASSERT_TRUE(app->Refresh(Context::background()));
  const auto state = app->Snapshot();
  EXPECT_EQ(state.Notice, noDataLeft);
  EXPECT_EQ(state.Status, TunnelState::Disconnected);
  EXPECT_EQ(platform.calls().back(), "disconnect");
}

TEST_F(RefreshTest, ProfileSwitchedOffForThisDeviceStopsTheTunnel) {
  // Only a present value other than true stops the tunnel: the string "yes" counts as off just
  // like false, while null and a missing member leave it running.
  struct Case {
    const char* enabled;  // the member as JSON; null for missing
    bool stops;
  } cases[] = {{"false", true}, {"\"yes\"", true}, {"null", false}, {nullptr, false}, {"true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled ? c.enabled : "missing");
    build(true, R"({"language":"uk","location":"nl-ams"})");
    running();
    std::string item = R"({"deviceId":"macos-stored")";
    if (c.enabled) item += std::string(R"(,"enabled":)") + c.enabled;
    // The stray string and the other device's disabled profile must both be passed over; the item
    // with this device's id, macos-stored, decides.
    answer("/vpn/profiles", {200, R"({"items":["x",{"deviceId":"other","enabled":false},)" + item + "}]}"});
    ASSERT_TRUE(app->Refresh(Context::background()));
    EXPECT_EQ(app->Snapshot().Notice, c.stops ? endedElsewhere : "");
    EXPECT_EQ(app->Snapshot().Tunnel.Running, !c.stops);
  }
}

TEST_F(RefreshTest, PartialFailureAppliesTheRestAndKeepsLastSync) {
  // A failed billing answer fails the refresh as a whole, yet quota and locations are still
  // applied. LastSync stays zero, so the data does not pass for a complete sync.
  answer("/billing/state", {500, R"({"code":"INTERNAL"})"});
  answer("/me/quota", {200, R"({"tier":"pro"})"});
  const auto outcome = app->Refresh(Context::background());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text,
            "Не всі дані вдалося оновити. Частина значень може бути застарілою; повторіть оновлення пізніше.");
  const auto state = app->Snapshot();
  EXPECT_EQ(state.Quota["tier"], "pro");
  EXPECT_EQ(state.Locations.size(), 2u);
  EXPECT_EQ(state.Billing, Json::object());
  EXPECT_TRUE(state.LastSync.isZero());
}

TEST_F(RefreshTest, FailedProfilesAloneStillSyncs) {
  // Profiles are the exception to the partial-failure rule: without them the refresh still
  // succeeds and sets LastSync.
  answer("/vpn/profiles", {500, R"({"code":"INTERNAL"})"});
  ASSERT_TRUE(app->Refresh(Context::background()));
  EXPECT_FALSE(app->Snapshot().LastSync.isZero());
}

TEST_F(RefreshTest, FailedMeAppliesNothing) {
  // Unlike a billing failure, a failed /me holds back the locations too. A 500 does not sign out,
  // as a 401 would.
  answer("/me", {500, R"({"code":"INTERNAL"})"});
  ASSERT_FALSE(app->Refresh(Context::background()));
  EXPECT_TRUE(app->Snapshot().Locations.empty());
  EXPECT_TRUE(app->Snapshot().Authenticated);
}

TEST_F(RefreshTest, FirstListedLocationBecomesTheStoredDefault) {
  // With no stored location the refresh takes the first one listed and also saves it, so the
  // choice outlives this app object.
  build(true, "{}");
  ASSERT_TRUE(app->Refresh(Context::background()));
  EXPECT_EQ(app->Snapshot().Preferences.Location, "de-fra");
  EXPECT_EQ(client->Saved().Preferences.Location, "de-fra");
}

TEST_F(RefreshTest, SignedOutRefreshAsksNothing) {
  build(false);
  ASSERT_TRUE(app->Refresh(Context::background()));
  EXPECT_TRUE(service->arrivals("/api").empty());
}

}  // namespace
}  // namespace keln::testing
