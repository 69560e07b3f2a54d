// keln-tunneld going away under Keln (the lab is described in keln_tunnel_lab.h): killed, or
// stopped as a service would be, while a connect is in its hands and while the tunnel is up.
// Each time the user sees the failure's text or the tunnel's fall, keeps the account and the
// preferences, and once the helper is back the tunnel comes up again and carries traffic; nothing
// the helper left stands in the way, and its block holds until then.

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "tests/tunnel/keln_tunnel_lab.h"
#include "tests/tunnel/socket_relay.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string failedOperation = "macOS could not complete the VPN operation. Please try again.";

struct HelperStop {
  const char* name;
  int signal;
  int exitStatus;
  bool autoReconnect;  // while connected: the host restarts the tunnel, or the user connects again
};

// Test names show the case, not the struct's bytes.
void PrintTo(const HelperStop& stop, std::ostream* out) { *out << stop.name; }

class KelnTunnelFaults : public KelnTunnelLab, public ::testing::WithParamInterface<HelperStop> {
 protected:
  void stopHelper() {
    const auto stopped = daemon_->signal(GetParam().signal);
    ASSERT_TRUE(stopped) << stopped.error().text;
    EXPECT_EQ(*stopped, GetParam().exitStatus);
    daemon_.reset();
    // Killed, the helper cleans nothing up; stopped, it takes its tunnel down. Either way its
    // block stays until its next start: the kill switch was wanted, so nothing leaks.
    ASSERT_TRUE(testing::eventually([&] { return !interfaceExists(); }));
    EXPECT_TRUE(killSwitchPresent());
    expectBlocked("while the helper is away");
    if (GetParam().signal != SIGKILL) {
      EXPECT_EQ(tableRoutes(), "") << "after the helper's own stop";
      EXPECT_EQ(rules().find(std::to_string(labTable)), std::string::npos) << rules();
    }
  }

  // What a restarted helper finds: nothing of the tunnel, and the block.
  void expectRestartedClean() {
    EXPECT_FALSE(interfaceExists());
    EXPECT_EQ(tableRoutes(), "");
    EXPECT_TRUE(killSwitchPresent());
    expectBlocked("after the helper's restart");
  }

  // What the user had before the fault is still there.
  static void expectKept(const json& before, const json& now) {
    EXPECT_EQ(now["authenticated"], true) << now.dump();
    EXPECT_EQ(now["email"], before["email"]);
    EXPECT_EQ(now["preferences"], before["preferences"]);
  }

  void expectTrafficThenDisconnectAndQuit() {
    EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
    expectBlocked("connected again");
    ASSERT_EQ(act("disconnect"), 200);
    const auto current = waitState([](const json& s) { return s["status"] == "disconnected"; });
    EXPECT_EQ(current["status"], "disconnected") << current.dump();
    ASSERT_TRUE(testing::eventually([&] { return !interfaceExists() && !killSwitchPresent(); }));
    expectNothingLeft("after disconnect");
    EXPECT_EQ(outsideTunnel().value_or("failed"), "outside the tunnel");
    ASSERT_TRUE(keln_->event("quit"));
    EXPECT_EQ(keln_->waitExit(), 0);
  }
};

TEST_P(KelnTunnelFaults, HelperStoppedDuringAConnect) {
  // Keln reaches the helper through a relay that can keep the helper's answer to "start" back.
  auto relay = testing::SocketRelay::start(dir_.path() / "relay", daemonSocket());
  ASSERT_TRUE(relay) << relay.error().text;
  ASSERT_NO_FATAL_FAILURE(launch((*relay)->path()));
  ASSERT_NO_FATAL_FAILURE(signInAndPrepare());
  const auto before = page_.state();

  // The helper takes the start and builds the tunnel, and goes before Keln hears of it.
  (*relay)->holdAnswersAfter("start");
  auto connecting = std::async(std::launch::async, [&] { return actResponse("connect"); });
  ASSERT_TRUE((*relay)->waitHeldAnswer(keln::testing::patience)) << "the start never reached the helper";
  ASSERT_TRUE(testing::eventually([&] { return interfaceExists() && killSwitchPresent() && !tableRoutes().empty(); }));
  EXPECT_EQ(page_.state()["status"], "connecting");
  ASSERT_NO_FATAL_FAILURE(stopHelper());

  ASSERT_EQ(connecting.wait_for(keln::testing::patience), std::future_status::ready) << "the connect did not end";
  const auto answer = connecting.get();
  EXPECT_EQ(answer["status"], 400) << answer.dump();
  EXPECT_EQ(answer["body"]["error"], failedOperation) << answer.dump();
  auto current = waitState([](const json& s) { return s["busy"] == false; });
  EXPECT_EQ(current["status"], "error") << current.dump();
  EXPECT_EQ(current["error"], failedOperation);
  EXPECT_EQ(current["tunnel"]["running"], false);
  expectKept(before, current);
  // Later polls find the tunnel down and leave the failure shown; nothing restarts it.
  current = waitState([](const json& s) { return s["status"] != "error"; }, 3s);
  EXPECT_EQ(current["status"], "error") << current.dump();

  // The helper's next start clears whatever the stopped one left, but for its block: the kill
  // switch was wanted, so nothing leaks until the next connect or disconnect.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  expectRestartedClean();
  ASSERT_NO_FATAL_FAILURE(connectFresh());
  expectKept(before, page_.state());
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenDisconnectAndQuit());
}

TEST_P(KelnTunnelFaults, HelperStoppedWhileConnected) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(signInAndPrepare(GetParam().autoReconnect));
  ASSERT_NO_FATAL_FAILURE(connectFresh());
  const auto before = page_.state();
  ASSERT_EQ(throughTunnel().value_or("failed"), "through the tunnel");

  ASSERT_NO_FATAL_FAILURE(stopHelper());
  // The tunnel ended with its helper; the state says so, as for any tunnel that fell.
  const auto fallen = GetParam().autoReconnect ? "reconnecting" : "disconnected";
  auto current = waitState([&](const json& s) { return s["status"] == fallen; });
  EXPECT_EQ(current["status"], fallen) << current.dump();
  EXPECT_EQ(current["tunnel"]["running"], false);
  EXPECT_FALSE(throughTunnel(2s)) << "the tunnel is gone";
  expectKept(before, current);

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  expectRestartedClean();
  if (GetParam().autoReconnect) {
    // The host's recovery starts the tunnel again at a status poll once the helper answers
    // (it tries at most every 10 s).
    const auto back = secondAgo();
    current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, back); });
    ASSERT_EQ(current["status"], "connected") << current.dump();
  } else {
    current = waitState([](const json& s) { return s["status"] != "disconnected"; }, 3s);
    EXPECT_EQ(current["status"], "disconnected") << "nothing restarts it: " << current.dump();
    ASSERT_NO_FATAL_FAILURE(connectFresh());
  }
  expectKept(before, page_.state());
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenDisconnectAndQuit());
}

INSTANTIATE_TEST_SUITE_P(Stops, KelnTunnelFaults,
                         ::testing::Values(HelperStop{"Killed", SIGKILL, 128 + SIGKILL, true},
                                           HelperStop{"Terminated", SIGTERM, 0, false}),
                         [](const ::testing::TestParamInfo<HelperStop>& stop) { return std::string(stop.param.name); });

}  // namespace
}  // namespace keln::tunnel
