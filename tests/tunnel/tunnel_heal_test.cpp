// The tunnel heals itself (the lab is described in leak_lab.h): after the client's address is
// renumbered, its link goes down and up, the route to the endpoint changes, or the helper and
// its device sleep (frozen, then thawed as a resume thaws them, with logind's signal on a
// system bus of the test's), a new handshake starts without any traffic asking for it and without
// any user action, traffic flows through the tunnel again, the status stays connected, and
// nothing leaks meanwhile.
//
// The configuration has no keepalive, so nothing but the helper starts a handshake: a fresh one
// shows that the helper acted. Sleeping long enough for the sessions' keys to expire (three
// minutes) is stood for by a server peer that forgets the session while the client is frozen:
// the client's keys are then as useless as expired ones, and unlike expired ones nothing on the
// client notices by itself. The three minutes themselves are in a disabled test.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/tunnel/fake_logind.h"
#include "tests/tunnel/leak_lab.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using enum ConnectionStatus;

class TunnelHealTest : public TunnelLeakLab {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TunnelLeakLab::SetUp());
    if (IsSkipped()) return;
    std::filesystem::create_directory(dir_.path() / "bus");
    auto logind = testing::FakeLogind::start(*client_, dir_.path() / "bus");
    ASSERT_TRUE(logind) << logind.error().text;
    logind_ = std::move(*logind);
    // The helper takes the test's bus for the system's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind_->address().c_str(), 1);
    restartDaemon();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    client_connection_ = connect();
    ASSERT_TRUE(client_connection_ && client_connection_->watch());
    manager_ = save(*client_connection_, true);
  }
  void TearDown() override {
    client_connection_.reset();
    daemon_.reset();
    logind_.reset();
    TunnelLeakLab::TearDown();
  }

  void connectWithoutKeepalive() {
    ASSERT_NO_FATAL_FAILURE(connectTunnel(*client_connection_, manager_, config({.keepalive = false})));
    ASSERT_TRUE(testing::eventually([&] { return tunnelReachable(false); }));
    expectNoLeak(probe("connected"), "connected");
  }

  // The helper and its device stop as a sleeping system's processes do; while they sleep `meanwhile` happens.
  void sleepAndResume(const std::function<void()>& meanwhile) {
    auto frozen = testing::processesIn(*client_, "wireguard-go");
    ASSERT_EQ(frozen.size(), 1u);
    frozen.push_back(daemon_->pid());
    ASSERT_TRUE(logind_->prepareForSleep(true));
    for (const int pid : frozen) kill(pid, SIGSTOP);
    meanwhile();
    expectNoLeak(probe("asleep"), "asleep");
    networkBack();
    // logind announces the resume as the processes thaw.
    ASSERT_TRUE(logind_->prepareForSleep(false));
    for (const int pid : frozen) kill(pid, SIGCONT);
    thawed_ = frozen;
  }

  // What a failure needs to tell a stuck process from a slow one: each thawed one's state.
  std::string thawedStates() const {
    std::string states;
    for (const int pid : thawed_) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Name:") || line.starts_with("State:")) states += " " + line;
      }
    }
    return states;
  }

  // Back without any user action or traffic: a handshake newer than the network's return, the
  // tunnel carrying traffic, still connected, nothing leaked.
  // How long that took is printed: a figure, not a limit a slow machine could miss.
  void expectHealed(const std::string& what) {
    // Short attempts, each with its own first packet, so that one lost before the heal costs no
    // retransmission time.
    EXPECT_TRUE(testing::eventually([&] { return tunnelReachable(false, 250ms); })) << what << thawedStates();
    const auto took = std::chrono::steady_clock::now() - backAt_;
    std::cout << what << ": traffic through the tunnel "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the network was back\n";
    EXPECT_TRUE(freshHandshake(*client_connection_, manager_, back_)) << what << ": no new handshake";
    EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel") << what;
    const auto status = client_connection_->status(manager_);
    ASSERT_TRUE(status) << what << ": " << status.error().text << thawedStates();
    EXPECT_EQ(status->status, Connected) << what;
    expectNoLeak(probe("healed: " + what), what);
  }

  void networkBack() {
    back_ = Time::fromSystem(std::chrono::system_clock::now());
    backAt_ = std::chrono::steady_clock::now();
  }

  std::unique_ptr<testing::FakeLogind> logind_;
  std::unique_ptr<TunnelClient> client_connection_;
  std::string manager_;
  Time back_;
  std::chrono::steady_clock::time_point backAt_;
  std::vector<int> thawed_;
};

TEST_F(TunnelHealTest, TheClientsAddressRenumbered) {
  ASSERT_NO_FATAL_FAILURE(connectWithoutKeepalive());
  ASSERT_TRUE(server_->ip({"address", "add", "198.18.0.6/30", "dev", serverVeth_}));
  ASSERT_TRUE(client_->ip({"address", "del", "198.18.0.1/30", "dev", clientVeth_}));
  networkBack();
  ASSERT_TRUE(client_->ip({"address", "add", "198.18.0.5/30", "dev", clientVeth_}));
  ASSERT_TRUE(client_->ip({"route", "add", "198.18.0.2/32", "via", "198.18.0.6", "dev", clientVeth_}));
  expectHealed("renumbered");
}

TEST_F(TunnelHealTest, TheLinkWentDownAndUp) {
  ASSERT_NO_FATAL_FAILURE(connectWithoutKeepalive());
  ASSERT_TRUE(client_->ip({"link", "set", clientVeth_, "down"}));
  networkBack();
  ASSERT_TRUE(client_->ip({"link", "set", clientVeth_, "up"}));
  expectHealed("link down and up");
}

TEST_F(TunnelHealTest, TheRouteToTheEndpointChanged) {
  ASSERT_NO_FATAL_FAILURE(connectWithoutKeepalive());
  ASSERT_TRUE(server_->ip({"address", "add", "198.18.0.6/30", "dev", serverVeth_}));
  ASSERT_TRUE(client_->ip({"address", "add", "198.18.0.5/30", "dev", clientVeth_}));
  networkBack();
  ASSERT_TRUE(client_->ip({"route", "add", "198.18.0.2/32", "via", "198.18.0.6", "dev", clientVeth_}));
  expectHealed("route changed");
}

// The server moved with the network: its name now gives another address and the old one no
// longer reaches it. The heal looks the name up again and shakes hands at the new address.
TEST_F(TunnelHealTest, TheEndpointsNameIsLookedUpAgain) {
  ASSERT_NO_FATAL_FAILURE(connectWithoutKeepalive());
  ASSERT_TRUE(server_->ip({"address", "add", "198.18.0.6/30", "dev", serverVeth_}));
  ASSERT_TRUE(server_->output({"nft",
                               "add table inet lab; add chain inet lab input { type filter hook input "
                               "priority 0; }; add rule inet lab input ip daddr " +
                                   testing::serverVethAddress + " udp dport 51820 drop"}));
  moveEndpoint("198.18.0.6");
  ASSERT_TRUE(client_->ip({"link", "set", clientVeth_, "down"}));
  networkBack();
  ASSERT_TRUE(client_->ip({"link", "set", clientVeth_, "up"}));
  ASSERT_TRUE(client_->ip({"route", "add", "default", "via", testing::serverVethAddress, "dev", clientVeth_}));
  expectHealed("the endpoint moved");
  EXPECT_NE(client_->output({"wg", "show", clientInterface_, "endpoints"}).value_or("").find("198.18.0.6:"),
            std::string::npos);
}

TEST_F(TunnelHealTest, ASleepTheServerForgotTheSessionOf) {
  ASSERT_NO_FATAL_FAILURE(connectWithoutKeepalive());
  ASSERT_NO_FATAL_FAILURE(sleepAndResume([&] {
    serverPeer_->stop();
    startServerPeer();
  }));
  expectHealed("resumed");
}

TEST_F(TunnelHealTest, ADeviceGoneDuringASleepIsBuiltAgainAtTheResume) {
  ASSERT_NO_FATAL_FAILURE(connectWithoutKeepalive());
  ASSERT_NO_FATAL_FAILURE(sleepAndResume([&] { ASSERT_TRUE(client_->ip({"link", "del", "dev", clientInterface_})); }));
  EXPECT_EQ(awaitStatus(*client_connection_, manager_, Connected), (std::vector{Reasserting, Connected}));
  expectHealed("rebuilt");
}

// Three minutes and ten seconds asleep, the keys of both sides expired, the keepalive on: run
// with --gtest_also_run_disabled_tests.
TEST_F(TunnelHealTest, DISABLED_ThreeMinutesAsleep) {
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client_connection_, manager_, config()));
  ASSERT_NO_FATAL_FAILURE(sleepAndResume([] { std::this_thread::sleep_for(190s); }));
  expectHealed("after three minutes asleep");
}

}  // namespace
}  // namespace keln::tunnel
