/*
 * Runs real App actions through act() against a scripted host and a loopback backend, then checks
 * the returned status, the snapshot, the host's call log and the uploaded product events. SetUp()
 * signs in and refreshes, so a test starts with two locations loaded and nl-ams chosen; a test
 * that needs another start calls build() again, which replaces app, client and store. The platform
 * object outlives such a rebuild: its log and failures stay until reset(), its hook until the next
 * onCall(). The concurrent tests park one task on a stalled path or in a hook, act from the test's
 * own thread, and let the parked task end before they return.
 */
#include <atomic>
#include <future>
#include <thread>

#include "core/base/signal.h"

#include "tests/core/app/app_fixture.h"
#include "tests/support/eventually.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view waitMessage = "Дочекайтеся завершення поточної дії.";

class ActionTest : public AppTest {
 protected:
  void SetUp() override {
    // nl-ams is in the default answer for /vpn/locations, so a connect without a location
    // parameter has a valid choice.
    build(true, R"({"language":"uk","location":"nl-ams"})");
    ASSERT_TRUE(app->Refresh(Context::background()));
  }
  // Runs `name` on its own task until it holds the operation lock and waits on `path`.
  std::future<keln::Status> holdLock(std::string name, const std::string& path) {
    // Must come before the launch, or the request could be answered before its path is on the
    // stalled list.
    stall(path);
    // Counted before the launch because SetUp()'s refresh has already used some of these paths. If
    // it asked for /vpn/session once, before is 1 and the wait ends at 2; waiting for a nonzero
    // count would end at once.
    const auto before = requestsTo(path);
    // Captures name by value, since the task goes on after this function returns.
    auto running = std::async(std::launch::async, [this, name] { return act(name); });
    eventually([&] { return requestsTo(path) != before; });
    // The future of std::async blocks in its destructor, so the caller has to end the stalled
    // action, by Close() or by a stopping action. Otherwise the test sits there until act()'s own
    // timeout.
    return running;
  }
  // Flushes the journal on the way, so events recorded just before this call are found as well.
  bool recorded(std::string_view name) {
    const auto names = productEventNames();
    return std::ranges::find(names, name) != names.end();
  }
};

TEST_F(ActionTest, TryingActionsFailAtOnceWhileAnotherRuns) {
  auto refresh = holdLock("refresh", "/vpn/session");
  const auto before = app->Snapshot();
  ASSERT_TRUE(before.Busy);
  for (const auto* name : {"connect", "settings", "install", "login", "update"}) {
    const auto outcome = act(name);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error().text, waitMessage);
  }
  // A refused action leaves no mark on the snapshot: the refresh is still the operation shown, and
  // the refusal's text goes to its caller alone, not to Error.
  const auto after = app->Snapshot();
  EXPECT_EQ(after.Operation, "refresh");
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.Error, "");
  // The upload behind this check gets through although the refresh hangs, because only
  // /vpn/session is stalled.
  EXPECT_FALSE(recorded("vpn_connect_tap"));
  app->Close();  // ends the stalled refresh
  refresh.wait();
}

TEST_F(ActionTest, StoppingActionsCancelTheRunningOneAndThenRun) {
  // Stalled at the configuration request, so the connect holds the lock but has not yet asked the
  // host for a tunnel.
  auto connecting = holdLock("connect", "/vpn/issueConfig");
  ASSERT_EQ(app->Snapshot().Operation, "connect");
  // Succeeds only if the stalled connect gives up the lock; a wait without cancelling would last
  // until the timeout.
  ASSERT_TRUE(act("disconnect"));
  const auto connected = connecting.get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, ErrorKind::Canceled);
  const auto state = app->Snapshot();
  // A canceled connect is no failed one: the status ends at Disconnected, not at Error.
  EXPECT_EQ(state.Status, TunnelState::Disconnected);
  EXPECT_FALSE(state.Busy);
  EXPECT_EQ(platform.calls().back(), "status");  // the disconnect's own poll
}

TEST_F(ActionTest, UnlockedActionsRunBesideALockedOne) {
  auto refresh = holdLock("refresh", "/vpn/session");
  EXPECT_TRUE(act("hide"));
  EXPECT_TRUE(act("open", {{"url", "https://keln.net/account"}}));
  EXPECT_TRUE(act("cancel-login"));  // not a sign-in: nothing to cancel
  EXPECT_TRUE(act("product-event", {{"event", "screen_view"}, {"screen", "home"}}));
  EXPECT_EQ(app->Snapshot().Operation, "refresh");
  app->Close();
  refresh.wait();
  const auto calls = platform.calls();
  EXPECT_NE(std::ranges::find(calls, "open https://keln.net/account"), calls.end());
}

TEST_F(ActionTest, ConnectRunsItsStepsInOrder) {
  // The host reports its service as not installed, which is what puts the install step between the
  // status poll and the connect.
  platform.setStatus(hostTunnel(false));
  ASSERT_TRUE(act("connect", {{"location", "de-fra"}}));
  // The stored preferences name neither flag, so both appearing here shows that they are on by
  // default.
  EXPECT_EQ(platform.calls(),
            (std::vector<std::string>{"status", "install", "connect de-fra killSwitch autoReconnect"}));
  const auto state = app->Snapshot();
  // The host accepting the start is not enough for Connected; that takes a later poll which sees
  // the tunnel up.
  EXPECT_EQ(state.Status, TunnelState::Connecting);
  EXPECT_EQ(state.Preferences.Location, "de-fra");
  EXPECT_EQ(client->Saved().Preferences.Location, "de-fra");
  // at(0) throws when no request arrived, which fails the test instead of reading past the end.
  const auto body = nlohmann::json::parse(service->arrivals("/api/vpn/issueConfig").at(0).body);
  EXPECT_EQ(body, nlohmann::json({{"deviceId", "macos-stored"},
                                  {"deviceName", "Keln macOS"},
                                  {"locationId", "de-fra"},
                                  {"platform", "macos_wireguard"}}));
  // The list is compared whole and in order. SetUp() calls Refresh() directly instead of through
  // act(), and none of its work shows up here.
  EXPECT_EQ(productEventNames(),
            (std::vector<std::string>{"operation_started", "vpn_connect_tap", "vpn_permission_requested",
                                      "vpn_permission_result", "vpn_config_requested", "vpn_config_result",
                                      "vpn_tunnel_requested", "vpn_tunnel_result", "operation_result"}));
}

// Each row breaks connect at a different step, and each must end in the Error status with a text
// and a vpn_connect_failed event.
TEST_F(ActionTest, ConnectFailuresSetTheErrorStatus) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    nlohmann::json params;
    // Empty means that the text is not compared, only that the snapshot has one.
    std::string error;
  } cases[] = {
      {"unlisted location", [] {}, {{"location", "xx"}}, "Оберіть доступну локацію."},
      {"install refused",
       [&] {
         platform.setStatus(hostTunnel(false));
         platform.failing("install", "denied");
       },
       {},
       "denied"},
      {"short configuration",
       [&] {
         // 49 bytes is one short of the least length connect accepts, so a 200 answer still counts
         // as no configuration.
         answer("/vpn/issueConfig", {200, nlohmann::json({{"wgConfig", std::string(49, 'c')}}).dump()});
       },
       {},
       "Сервер не повернув VPN-конфігурацію."},
      {"host refuses", [&] { platform.failing("connect", "no tunnel"); }, {}, "no tunnel"},
      {"save fails", [&] { store->failSaves(true); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(true, R"({"language":"uk","location":"nl-ams"})");
    ASSERT_TRUE(app->Refresh(Context::background()));
    // The platform survives build(). Without this, the refused install of the second row would
    // still be in force in the third, which would then fail with "denied" instead of its own text.
    platform.reset();
    // Has to follow build() and reset(): the first clears scripted answers and makes a new store,
    // the second clears host failures.
    c.arrange();
    const auto outcome = act("connect", c.params);
    ASSERT_FALSE(outcome);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.error().text, c.error);
    }
    const auto state = app->Snapshot();
    EXPECT_EQ(state.Status, TunnelState::Error);
    EXPECT_FALSE(state.Error.empty());
    EXPECT_TRUE(recorded("vpn_connect_failed"));
    store->failSaves(false);
  }
}

// The host's start got as far as a tunnel that a poll saw running, then failed: the failure is
// shown beside the tunnel as it is afterwards.
TEST_F(ActionTest, AFailedConnectShowsTheTunnelAsItIsAfterwards) {
  platform.failing("connect", "no tunnel");
  bool polled = false;
  platform.onCall([&] {
    // The poll below logs "status" and enters this hook again; that inner call returns here, so
    // the hook does not recurse.
    if (polled || !platform.calls().back().starts_with("connect ")) return;
    polled = true;
    // The fake looks up its planned failure only after the hook returns, so this poll sees a
    // running tunnel while the connect is still in progress.
    platform.setStatus(hostTunnel(true, true));
    pollTunnel(*app);  // while the action is busy
    // The host is down again before the connect fails, so a snapshot that still shows a running
    // tunnel would be showing the stale poll.
    platform.setStatus(hostTunnel(true, false));
  });
  ASSERT_FALSE(act("connect"));
  ASSERT_TRUE(polled);
  const auto state = app->Snapshot();
  EXPECT_EQ(state.Status, TunnelState::Error);
  EXPECT_FALSE(state.Tunnel.Running);
}

// A poll asked the host before a connect failed and hears back after: what it heard predates the
// failure and must not undo it.
TEST_F(ActionTest, APollFromBeforeAFailedConnectChangesNothingAfterIt) {
  platform.failing("connect", "no tunnel");
  // Atomic because the hook reads it on the connect's task as well. Its initial value equals no
  // running thread's id, so no call is held before the poll sets it.
  std::atomic<std::thread::id> pollThread;
  std::atomic<bool> held = false;
  Signal release;
  // Holds the polling thread alone and lets the connect's own host calls pass. The hook runs
  // before the fake reads its status, so the held poll gets whatever is set by the time of the
  // release.
  platform.onCall([&] {
    if (std::this_thread::get_id() != pollThread.load()) return;
    held = true;
    release.wait();
  });
  auto polling = std::async(std::launch::async, [&] {
    pollThread = std::this_thread::get_id();
    pollTunnel(*app);
  });
  // Lets the poll finish on every way out, so a failed check cannot leave it blocked.
  struct Release {
    Signal& release;
    // The guard is declared after polling and so is destroyed before it: the signal is raised
    // first, and the future's blocking destructor can then finish.
    ~Release() { release.raise(); }
  } releaseAtExit{release};
  // Makes sure that the poll is already inside the host call when the connect starts; otherwise it
  // could begin after the failure and be a valid newer reading.
  ASSERT_TRUE(eventually([&] { return held.load(); }));

  ASSERT_FALSE(act("connect"));
  platform.setStatus(hostTunnel(true, true));  // what the held poll hears: the start under way
  release.raise();
  polling.get();
  // The poll heard a running tunnel, yet the snapshot must show none.
  const auto state = app->Snapshot();
  EXPECT_EQ(state.Status, TunnelState::Error);
  EXPECT_FALSE(state.Tunnel.Running);
}

// A second connect while the first one's tunnel comes up must not take that tunnel's status or
// its automatic reconnection away.
TEST_F(ActionTest, AConnectRefusedByARunningTunnelKeepsItsStatus) {
  ASSERT_TRUE(act("connect"));
  // Running but without a handshake, which keeps the status at Connecting.
  platform.setStatus(hostTunnel(true, true));
  pollTunnel(*app);
  ASSERT_EQ(app->Snapshot().Status, TunnelState::Connecting);

  const auto again = act("connect");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Спочатку відключіть поточну VPN-сесію.");
  const auto state = app->Snapshot();
  // Unlike the failures in the table above, this refusal leaves the status alone; only the error
  // text and the event tell of it.
  EXPECT_EQ(state.Status, TunnelState::Connecting);
  EXPECT_EQ(state.Error, "Спочатку відключіть поточну VPN-сесію.");
  EXPECT_TRUE(recorded("vpn_connect_failed"));

  platform.setStatus(hostTunnel(true, false));  // drops by itself: still wanted
  pollTunnel(*app);
  // Reconnecting instead of Disconnected shows that the refused connect did not drop the wish for
  // a tunnel.
  EXPECT_EQ(app->Snapshot().Status, TunnelState::Reconnecting);
}

// One byte more than the refused 49, which puts the limit at exactly 50.
TEST_F(ActionTest, FiftyByteConfigurationIsEnough) {
  answer("/vpn/issueConfig", {200, nlohmann::json({{"wgConfig", std::string(50, 'c')}}).dump()});
  EXPECT_TRUE(act("connect"));
}

// The save comes after the host has started the tunnel, so a failed save must undo that start and
// not leave a tunnel running that the record does not know.
TEST_F(ActionTest, FailedSaveTakesTheTunnelDown) {
  store->failSaves(true);
  ASSERT_FALSE(act("connect"));
  const auto calls = platform.calls();
  // Guards the index below: with fewer than two calls, the unsigned size() - 2 would wrap around.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "disconnect");
  EXPECT_EQ(calls.back(), "status") << "the failure is shown beside the tunnel as it is afterwards";
}

TEST_F(ActionTest, ConnectSignedOutFails) {
  build(false);
  const auto outcome = act("connect");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Увійдіть в акаунт.");
}

TEST_F(ActionTest, ReplacedDeviceNoticeIsTranslated) {
  build(true, R"({"language":"en","location":"nl-ams"})");
  ASSERT_TRUE(app->Refresh(Context::background()));
  // Set after build(), which clears all scripted answers.
  answer("/vpn/issueConfig",
         {200, nlohmann::json({{"wgConfig", goodConfig}, {"replacedPreviousDevice", true}}).dump()});
  ASSERT_TRUE(act("connect"));
  EXPECT_EQ(app->Snapshot().Notice, "The previous active session on another device has ended.");
}

// Quit disconnects first and gives up when that fails, so the App does not go away while the
// tunnel is still up.
TEST_F(ActionTest, QuitStaysWhenTheHostCannotDisconnect) {
  platform.failing("disconnect", "still up");
  ASSERT_FALSE(act("quit"));
  EXPECT_FALSE(app->closed().raised());
  // Clears the failure and the log together, so the last check sees the calls of the second quit
  // alone.
  platform.reset();
  ASSERT_TRUE(act("quit"));
  EXPECT_TRUE(app->closed().raised());
  EXPECT_EQ(platform.calls(), (std::vector<std::string>{"disconnect", "quit"}));
}

// A failing action gets its started and result pair just as a successful one does, while refresh
// gets neither.
TEST_F(ActionTest, OperationEventsFollowTheDispatchRules) {
  ASSERT_FALSE(act("locations"));
  EXPECT_TRUE(act("hide"));
  EXPECT_TRUE(act("refresh"));
  ASSERT_FALSE(act("support", {}));
  const auto events = productEvents();
  std::vector<std::string> seen;
  // Joins event and operation, as in "operation_started:hide"; an event without an operation would
  // show an empty part after the colon.
  for (const auto& event : events)
    seen.push_back(event["event"].get<std::string>() + ":" + event["fields"].value("operation", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"operation_started:locations", "operation_result:locations",
                                            "operation_started:hide", "operation_result:hide",
                                            "operation_started:support", "operation_result:support"}));
  // The indexes follow the list above: 1 is the result of locations, 3 the result of hide.
  EXPECT_EQ(events[1]["fields"]["outcome"], "failure");
  EXPECT_EQ(events[1]["fields"]["error_code"], "CLIENT_ERROR");
  EXPECT_EQ(events[3]["fields"]["outcome"], "success");
  EXPECT_EQ(act("dance").error().text, "Невідома дія: dance");
}

TEST_F(ActionTest, BackendFailureCarriesItsCodeAndStatus) {
  answer("/vpn/issueConfig", {429, R"({"code":"RATE_LIMITED"})"});
  ASSERT_FALSE(act("connect"));
  for (const auto& event : productEvents()) {
    // The connect's other events are passed over; these two must both carry the backend's code.
    if (event["event"] != "operation_result" && event["event"] != "vpn_connect_failed") continue;
    EXPECT_EQ(event["fields"]["error_code"], "RATE_LIMITED");
    // The status travels as text, so the number 429 would not match.
    EXPECT_EQ(event["fields"]["http_status"], "429");
  }
}

TEST_F(ActionTest, LogoutSignsOutAndKeepsLocations) {
  ASSERT_TRUE(act("logout"));
  const auto state = app->Snapshot();
  EXPECT_FALSE(state.Authenticated);
  EXPECT_EQ(state.Email, "");
  EXPECT_EQ(state.Quota, Json::object());
  // The location list is not tied to the account and survives the logout, unlike the email and the
  // quota.
  EXPECT_EQ(state.Locations.size(), 2u);
  EXPECT_TRUE(client->Saved().Session.RefreshToken.empty());
  // Logout takes the tunnel down without the status poll that the disconnect action adds.
  EXPECT_EQ(platform.calls(), std::vector<std::string>{"disconnect"});
}

TEST_F(ActionTest, LoginAdoptsTheSessionAndRefreshes) {
  build(false, R"({"language":"uk"})");
  ASSERT_TRUE(act("register", {{"email", "new@example.com"}, {"password", "secret123"}}));
  const auto state = app->Snapshot();
  EXPECT_TRUE(state.Authenticated);
  EXPECT_EQ(state.Email, "new@example.com");
  // The new App was never refreshed by the test, so two locations prove that signing in did it.
  EXPECT_EQ(state.Locations.size(), 2u);
  EXPECT_EQ(state.Notice, "Перевірте пошту: ми надіслали лист підтвердження.");
}

TEST_F(ActionTest, InstallAndVerifySetTheirNotices) {
  ASSERT_TRUE(act("install"));
  EXPECT_EQ(app->Snapshot().Notice, "VPN-службу встановлено. Можна підключатися.");
  ASSERT_TRUE(act("verify"));
  EXPECT_EQ(app->Snapshot().Notice, "Лист підтвердження надіслано.");
}

TEST_F(ActionTest, SnapshotShowsUiAnalyticsUnderTheLoadedIdentity) {
  build(true, R"({"analyticsEnabled":true,"location":"nl-ams"})", {}, "client-7");
  ASSERT_TRUE(app->Refresh(Context::background()));
  // Refused at the location check, before the connect counts as started, so it yields a failed
  // event alone.
  ASSERT_FALSE(act("connect", {{"location", "xx"}}));
  answer("/vpn/issueConfig", {503, R"({"code":"UNAVAILABLE"})"});
  ASSERT_FALSE(act("connect"));
  const auto analytics = app->Snapshot().Analytics;
  ASSERT_TRUE(analytics);
  EXPECT_EQ(analytics->ClientID, "client-7");
  std::vector<std::string> names;
  for (const auto& event : analytics->Events) names.push_back(std::to_string(event.Sequence) + event.Name);
  // The number in front is the sequence: 1 is the refused location, 2 and 3 are the start and the
  // failure of the connect answered with 503.
  EXPECT_EQ(names, (std::vector<std::string>{"1vpn_connect_failed", "2vpn_connect_started", "3vpn_connect_failed"}));
  EXPECT_EQ(analytics->Events[0].Params, Json({{"error_code", "connection_failed"}}));

  // The same identity with analytics turned off: the snapshot carries no analytics at all, even
  // after a failure.
  build(true, R"({"analyticsEnabled":false})", {}, "client-7");
  ASSERT_FALSE(act("connect", {{"location", "xx"}}));
  EXPECT_FALSE(app->Snapshot().Analytics);
}

TEST_F(ActionTest, SnapshotTranslatesTheCoresTexts) {
  build(true, R"({"language":"en"})");
  // The host's failure text equals one of the core's own, so it has to come out translated in the
  // tunnel's error too.
  platform.failing("status", "Оберіть доступну локацію.");
  ASSERT_FALSE(act("connect", {{"location", "xx"}}));
  pollTunnel(*app);
  const auto state = app->Snapshot();
  EXPECT_EQ(state.Language, "en");
  EXPECT_EQ(state.Error, "Choose an available location.");
  EXPECT_EQ(state.Tunnel.Error, "Choose an available location.");
}

TEST_F(ActionTest, NoPlatformCallUnderTheStateLock) {
  std::atomic<int> held = 0;
  // Runs inside each host call and counts those made while the state lock was taken.
  platform.onCall([&] {
    if (!stateLockFree(*app)) ++held;
  });
  platform.setStatus(hostTunnel(false));
  ASSERT_TRUE(act("connect"));
  ASSERT_TRUE(act("settings", {{"startWithWindows", true}, {"autoReconnect", false}}));
  ASSERT_TRUE(act("disconnect"));
  ASSERT_TRUE(act("logout"));
  EXPECT_EQ(held, 0);
}

// The journal reads its clock once per recorded event, so the clock can see where each event is
// recorded from. Analytics tracking takes the state lock itself and would deadlock under it.
TEST_F(ActionTest, ProductEventsAreRecordedOutsideTheStateLock) {
  std::atomic<App*> watched = nullptr;
  std::atomic<int> recordings = 0, underLock = 0;
  AppOptions options;
  options.journal.nowMillis = [&] {
    // Null while build() constructs the App, when there is no finished App to test the lock of;
    // clock reads are counted from the assignment below on.
    if (App* running = watched.load()) {
      ++recordings;
      if (!stateLockFree(*running)) ++underLock;
    }
    return std::int64_t{1'700'000'000'000};
  };
  build(true, R"({"location":"nl-ams"})", options);
  watched = app.get();
  platform.setStatus(hostTunnel(false));
  ASSERT_TRUE(act("refresh"));
  ASSERT_TRUE(act("connect"));
  // A handshake and a start one second ago are what lets the next poll report the tunnel as
  // connected.
  platform.setStatus(runningTunnel(Time::now(), 1s, 1s, "nl-ams"));
  pollTunnel(*app);  // reaches "connected"
  const auto changed = act("settings", {{"autoConnect", true}, {"location", "de-fra"}});
  ASSERT_TRUE(changed) << changed.error().text;
  ASSERT_TRUE(act("disconnect"));
  ASSERT_TRUE(act("logout"));
  watched = nullptr;
  // Without a lower bound, the check below would also pass if nothing had been recorded.
  EXPECT_GE(recordings, 10);
  EXPECT_EQ(underLock, 0);
}

}  // namespace
}  // namespace keln::testing
