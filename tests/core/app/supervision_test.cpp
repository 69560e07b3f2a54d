#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/core/app/app_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t nowSeconds = 1'800'000'000;

class PollTest : public AppTest {
 protected:
  void SetUp() override { build(true, R"({"autoReconnect":true,"language":"uk"})", clockAt(nowSeconds)); }
  std::string pollWith(Result<TunnelStatus> status) {
    platform.setStatus(std::move(status));
    pollTunnel(*app);
    return std::string(tunnelStateName(app->Snapshot().Status));
  }
};

TEST_F(PollTest, HandshakeAgeAndRunAgeDecideTheStatus) {
  struct Case {
    std::chrono::seconds handshakeAge, runAge;
    const char* status;
  } cases[] = {
      {179s, 600s, "connected"},
      {181s, 90s, "connecting"},
      {181s, 91s, "reconnecting"},
      {0s, 10s, "connected"},
  };
  for (const auto& c : cases) {
    build(true, "{}", clockAt(nowSeconds));
    EXPECT_EQ(pollWith(runningTunnel(at(nowSeconds), c.handshakeAge, c.runAge)), c.status)
        << c.handshakeAge.count() << "s handshake, " << c.runAge.count() << "s run";
  }
}

TEST_F(PollTest, NoHandshakeYetIsNotFresh) {
  auto tunnel = runningTunnel(at(nowSeconds), 0s, 5s);
  tunnel.Handshake = Time{};
  EXPECT_EQ(pollWith(tunnel), "connecting");
}

// Times from the host outside the few centuries a clock tick count holds.
TEST_F(PollTest, FarTimesFromTheHostCompareWithoutOverflow) {
  auto tunnel = runningTunnel(at(nowSeconds), 0s, 5s);
  tunnel.Handshake = *parseRfc3339("1500-01-01T00:00:00Z");
  tunnel.Started = *parseRfc3339("1500-01-01T00:00:00Z");
  EXPECT_EQ(pollWith(tunnel), "reconnecting");
  build(true, "{}", clockAt(nowSeconds));
  tunnel.Handshake = *parseRfc3339("9999-01-01T00:00:00Z");
  EXPECT_EQ(pollWith(tunnel), "connected");
}

TEST_F(PollTest, FirstRunningPollAdoptsTheRunAndItsStop) {
  // A run found by the poll becomes wanted: when it stops, recovery shows.
  EXPECT_EQ(pollWith(runningTunnel(at(nowSeconds), 5s, 5s)), "connected");
  EXPECT_EQ(pollWith(hostTunnel(true)), "reconnecting");
  EXPECT_EQ(productEventNames(), (std::vector<std::string>{"vpn_connected", "vpn_disconnect_result"}));
  EXPECT_EQ(productEvents()[0]["fields"]["location_id"], "de-fra");
}

TEST_F(PollTest, StopWithoutRecoveryReadsDisconnected) {
  build(true, R"({"autoReconnect":false})", clockAt(nowSeconds));
  pollWith(runningTunnel(at(nowSeconds), 5s, 5s));
  EXPECT_EQ(pollWith(hostTunnel(true)), "disconnected");
}

TEST_F(PollTest, FailedStatusStaysUntilAnActionChangesIt) {
  EXPECT_EQ(pollWith(std::unexpected(Error("host went away"))), "error");
  auto state = app->Snapshot();
  EXPECT_FALSE(state.Error.empty());  // the host's text, shown as the generic failure
  EXPECT_EQ(state.Tunnel.Error, state.Error);
  EXPECT_EQ(pollWith(hostTunnel(true)), "error");
  EXPECT_EQ(pollWith(runningTunnel(at(nowSeconds), 5s, 5s)), "connected");
}

TEST_F(PollTest, FailedStatusAfterARunRecordsNoDisconnect) {
  pollWith(runningTunnel(at(nowSeconds), 5s, 5s));
  pollWith(std::unexpected(Error("host went away")));
  EXPECT_EQ(productEventNames(), std::vector<std::string>{"vpn_connected"});
}

TEST_F(PollTest, PlatformIsAskedWithoutTheStateLock) {
  bool free = false;
  platform.onCall([&] { free = stateLockFree(*app); });
  pollTunnel(*app);
  EXPECT_TRUE(free);
}

// The supervision loop on a clock the test moves: every tick happens when the test says so.
class LoopTest : public AppTest {
 protected:
  static constexpr auto poll = 2s;
  static constexpr auto refresh = 60s;

  // The App's loops sleep on the clocks below, so it goes before they do.
  void TearDown() override { app.reset(); }

  AppOptions onTestClock() {
    AppOptions options;
    options.clock = &clock_;
    options.journal.clock = &journalClock_;  // never moves: no uploads
    return options;
  }
  // Starts the App and waits until its loop sleeps for the first time.
  void start() {
    app->Start();
    ASSERT_TRUE(clock_.waitForSleeps(1));
  }
  // Moves the clock by `step` and waits until the loop has handled it and sleeps again.
  void advance(Clock::Duration step) {
    const auto sleeps = clock_.deadlines().size();
    clock_.advance(step);
    ASSERT_TRUE(clock_.waitForSleeps(sleeps + 1));
  }
  int statusCalls() {
    auto calls = platform.calls();
    return static_cast<int>(std::ranges::count(calls, std::string("status")));
  }

  ManualClock clock_;
  ManualClock journalClock_;
};

TEST_F(LoopTest, SignedOutItOnlyPolls) {
  build(false, "{}", onTestClock());
  start();
  EXPECT_EQ(statusCalls(), 1);  // at once
  for (int tick = 1; tick <= 3; ++tick) advance(poll);
  EXPECT_EQ(statusCalls(), 4);
  advance(refresh);
  EXPECT_EQ(statusCalls(), 5) << "missed ticks are skipped, not caught up";
  EXPECT_EQ(requestsTo("/me"), 0);
  const auto start = ManualClock::start();
  EXPECT_EQ(clock_.deadlines(),
            (std::vector<Clock::TimePoint>{start + 2s, start + 4s, start + 6s, start + 8s, start + 68s}));
}

TEST_F(LoopTest, SignedInItRefreshesThenConnectsWhenAsked) {
  build(true, R"({"autoConnect":true,"location":"nl-ams"})", onTestClock());
  start();
  EXPECT_EQ(requestsTo("/me"), 1);  // the start-up refresh comes before the loop
  ASSERT_TRUE(eventually([&] { return !platform.lastConfig().empty(); }));
  EXPECT_EQ(platform.lastConfig(), goodConfig);
  const auto calls = platform.calls();
  EXPECT_NE(std::ranges::find(calls, "connect nl-ams killSwitch autoReconnect"), calls.end());
  ASSERT_TRUE(eventually([&] { return !app->Snapshot().Busy; }));
  advance(refresh);
  EXPECT_TRUE(eventually([&] { return requestsTo("/me") == 2; }));  // the periodic refresh
}

TEST_F(LoopTest, ReachingConnectedRefreshesTheAccount) {
  build(true, R"({"location":"nl-ams"})", onTestClock());
  start();
  ASSERT_EQ(requestsTo("/me"), 1);  // the start-up refresh
  platform.setStatus(runningTunnel(Time::now(), 1s, 1s));
  advance(poll);
  EXPECT_TRUE(eventually([&] { return requestsTo("/me") == 2; }));
  EXPECT_EQ(app->Snapshot().Status, TunnelState::Connected);
  advance(poll);
  EXPECT_EQ(requestsTo("/me"), 2) << "only the change to connected refreshes";
}

TEST_F(LoopTest, CloseEndsTheLoopAndIsIdempotent) {
  build(false, "{}", onTestClock());
  start();
  app->Close();
  app->Close();
  EXPECT_TRUE(app->closed().raised());
  const auto polls = statusCalls();
  clock_.advance(std::chrono::hours(1));
  app.reset();  // joins the loop
  EXPECT_EQ(statusCalls(), polls);
}

TEST_F(LoopTest, PeriodicRefreshWaitsWhileAnActionIsBusy) {
  auto options = onTestClock();
  options.pollInterval = std::chrono::hours(1);  // the held host would hold a poll too
  build(true, R"({"location":"nl-ams"})", options);
  start();
  ASSERT_EQ(requestsTo("/me"), 1);
  Signal release;
  std::atomic<bool> holding = true;
  platform.onCall([&] {
    if (holding) release.wait();
  });
  auto install = std::async(std::launch::async, [this] { return act("install"); });
  // Lets the install finish on every way out, so a failed check cannot leave it blocked.
  struct Release {
    Signal& release;
    ~Release() { release.raise(); }
  } releaseAtExit{release};
  ASSERT_TRUE(eventually([&] { return app->Snapshot().Operation == "install"; }));
  advance(refresh);
  advance(refresh);
  EXPECT_EQ(requestsTo("/me"), 1) << "no refresh while an action holds the application";
  EXPECT_EQ(app->Snapshot().Error, "");

  holding = false;
  release.raise();
  ASSERT_TRUE(install.get());
  advance(refresh);
  EXPECT_TRUE(eventually([&] { return requestsTo("/me") == 2; }));
}

}  // namespace
}  // namespace keln::testing
