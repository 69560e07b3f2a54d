// The tunnel's DNS servers on a system without systemd-resolved (the lab is described in
// leak_lab.h): keln-tunneld replaces the resolver file while connected, so lookups go through
// the tunnel's resolver and none to the system's, and the file is back as it was after a stop,
// after the helper quits, and after a killed helper's restart. The same with systemd-resolved is
// in tunnel_resolved_test.cpp.

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tunnel/leak_lab.h"

namespace keln::tunnel {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TunnelDnsTest : public TunnelLeakLab {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TunnelLeakLab::SetUp());
    if (IsSkipped()) return;
    former_ = readAll(resolvConf());
    ASSERT_EQ(lookUpName(*client_, labSystemName).value_or("failed"), testing::serverVethAddress);
  }

  // Connected: the file names the tunnel's server only, and lookups go through the tunnel.
  void expectTunnelDns(const std::string& when) {
    const auto text = readAll(resolvConf());
    EXPECT_NE(text.find("nameserver " + labServerTunnel), std::string::npos) << when << "\n" << text;
    EXPECT_EQ(text.find(testing::serverVethAddress), std::string::npos) << when << "\n" << text;
    expectLookupsThroughTheTunnel(when);
  }
  void expectRestored(const std::string& when) {
    EXPECT_EQ(readAll(resolvConf()), former_) << when;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "resolv.conf.kept")) << when;
  }

  std::string former_;
};

TEST_F(TunnelDnsTest, TheTunnelsServersAreTheOnlyResolversWhileConnectedAndTheFileComesBack) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  expectTunnelDns("connected");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "resolv.conf.kept"));

  // Disconnect.
  ASSERT_TRUE(client->stop(manager));
  EXPECT_EQ(awaitStatus(*client, manager, ConnectionStatus::Disconnected),
            (std::vector{ConnectionStatus::Disconnecting, ConnectionStatus::Disconnected}));
  ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); }));
  expectRestored("after the stop");
  EXPECT_EQ(lookUpName(*client_, labSystemName).value_or("failed"), testing::serverVethAddress);

  // The helper quits while connected.
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  expectTunnelDns("connected again");
  client.reset();
  ASSERT_TRUE(daemon_->stop());
  daemon_.reset();
  expectRestored("after the helper quit");

  // Killed, the helper leaves its file; restarted, it puts the former one back.
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  client.reset();
  ASSERT_TRUE(daemon_->signal(SIGKILL));
  daemon_.reset();
  EXPECT_NE(readAll(resolvConf()), former_) << "a killed helper cleans nothing up";
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
  expectRestored("after the killed helper's restart");
  client = connect();
  ASSERT_TRUE(client && client->stop(manager));
  ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); }));
  expectNothingLeft("after the stop");
  printMatrix("DNS probes to the system's resolver while connected");
}

TEST_F(TunnelDnsTest, WithoutTheKillSwitchLookupsStillGoOnlyThroughTheTunnel) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, false);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  expectTunnelDns("connected without the kill switch");
  ASSERT_TRUE(client->stop(manager));
  ASSERT_TRUE(testing::eventually([&] { return !interfaceExists(); }));
  expectRestored("after the stop");
}

}  // namespace
}  // namespace keln::tunnel
