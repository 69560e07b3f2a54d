#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/app/app_fixture.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t nowSeconds = 1'800'000'000;

class PollTest : public AppTest {
 protected:
  void SetUp() override {
    build(true, R"({"autoReconnect":true,"language":"uk"})", clockAt(nowSeconds));
  }
  std::string pollWith(Result<TunnelStatus> status) {
    platform.setStatus(std::move(status));
    app->pollTunnel();
    return app->Snapshot().Status;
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
  app->pollTunnel();
  EXPECT_TRUE(free);
}

class LoopTest : public AppTest {
 protected:
  static AppOptions fast() {
    AppOptions options;
    options.pollInterval = 20ms;
    options.refreshInterval = 150ms;
    return options;
  }
  int statusCalls() {
    auto calls = platform.calls();
    return static_cast<int>(std::ranges::count(calls, std::string("status")));
  }
};

TEST_F(LoopTest, SignedOutItOnlyPolls) {
  build(false, "{}", fast());
  app->Start();
  std::this_thread::sleep_for(400ms);
  app->Close();
  EXPECT_GE(statusCalls(), 5);
  EXPECT_EQ(requestsTo("/me"), 0);
}

TEST_F(LoopTest, SignedInItRefreshesThenConnectsWhenAsked) {
  build(true, R"({"autoConnect":true,"location":"nl-ams"})", fast());
  app->Start();
  for (int i = 0; i < 200 && platform.lastConfig().empty(); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 400 && requestsTo("/me") < 2; ++i) std::this_thread::sleep_for(5ms);
  app->Close();
  EXPECT_EQ(platform.lastConfig(), goodConfig);
  const auto calls = platform.calls();
  EXPECT_NE(std::ranges::find(calls, "connect nl-ams killSwitch autoReconnect"), calls.end());
  EXPECT_GE(requestsTo("/me"), 2);  // the first refresh and a periodic one
}

TEST_F(LoopTest, ReachingConnectedRefreshesTheAccount) {
  auto options = fast();
  options.refreshInterval = std::chrono::hours(1);
  build(true, R"({"location":"nl-ams"})", options);
  app->Start();
  for (int i = 0; i < 200 && requestsTo("/me") < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(requestsTo("/me"), 1);  // the start-up refresh
  platform.setStatus(runningTunnel(Time::now(), 1s, 1s));
  for (int i = 0; i < 200 && requestsTo("/me") < 2; ++i) std::this_thread::sleep_for(5ms);
  app->Close();
  EXPECT_EQ(requestsTo("/me"), 2);
  EXPECT_EQ(app->Snapshot().Status, "connected");
}

TEST_F(LoopTest, CloseEndsTheLoopAndIsIdempotent) {
  build(false, "{}", fast());
  app->Start();
  app->Close();
  app->Close();
  EXPECT_TRUE(app->closed().raised());
  std::this_thread::sleep_for(50ms);  // a poll already under way may finish
  const auto polls = statusCalls();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(statusCalls(), polls);
}

TEST_F(LoopTest, PeriodicRefreshWaitsWhileAnActionIsBusy) {
  auto options = fast();
  options.pollInterval = std::chrono::hours(1);
  options.refreshInterval = 30ms;
  build(true, R"({"location":"nl-ams"})", options);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding = false;
  platform.onCall([&] {
    if (holding) released.wait();
  });
  app->Start();
  for (int i = 0; i < 400 && requestsTo("/me") < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(requestsTo("/me"), 2);  // the start-up refresh and a periodic one

  holding = true;
  // A periodic refresh holding the operation lock at this moment turns the first tries away.
  auto install = std::async(std::launch::async, [this] {
    auto outcome = act("install");
    for (int i = 0; i < 500 && !outcome && outcome.error().text == "Дочекайтеся завершення поточної дії."; ++i) {
      std::this_thread::sleep_for(2ms);
      outcome = act("install");
    }
    return outcome;
  });
  // Lets the install finish on every way out, so a failed check cannot leave it blocked.
  std::once_flag releasedOnce;
  const auto unblock = [&] {
    std::call_once(releasedOnce, [&] {
      holding = false;
      release.set_value();
    });
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } unblockAtExit{unblock};
  for (int i = 0; i < 1000 && app->Snapshot().Operation != "install"; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(app->Snapshot().Operation, "install");
  std::this_thread::sleep_for(60ms);  // a refresh that started just before may finish
  const auto during = requestsTo("/me");
  std::this_thread::sleep_for(200ms);  // several refresh ticks
  EXPECT_EQ(requestsTo("/me"), during);
  EXPECT_EQ(app->Snapshot().Error, "");

  unblock();
  ASSERT_TRUE(install.get());
  for (int i = 0; i < 400 && requestsTo("/me") == during; ++i) std::this_thread::sleep_for(5ms);
  app->Close();
  EXPECT_GT(requestsTo("/me"), during);
}

}  // namespace
}  // namespace keln::testing
