// Leak probes in every state keln-tunneld can be in (the lab is described in leak_lab.h): TCP,
// UDP, ICMP and DNS over IPv4 and IPv6, to the physical link's far side and to the tunnel's side,
// counted where they would arrive. With the kill switch nothing but the endpoint's WireGuard
// traffic (and the helper's own lookups of the endpoint's name) crosses the physical link in any
// state; without it, the matrix shows what goes where. Each test prints its matrix.

#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "tests/tunnel/leak_lab.h"

namespace keln::tunnel {
namespace {

using enum ConnectionStatus;
using testing::ProbeKind;

const std::string physical = "the physical side";
const std::string tunnelSide = "the tunnel's side";

class TunnelLeakMatrixTest : public TunnelLeakLab {
 protected:
  // A row that must show no leak.
  Row sealed(const std::string& state) {
    auto row = probe(state);
    expectNoLeak(row, state);
    return row;
  }
  void expectIpv6Refused(const Row& row, const std::string& state) {
    for (const auto& target : {physical, tunnelSide}) {
      for (const auto kind : testing::probeKinds) {
        // TCP's refusal shows only in its packets: a dropped SYN is a connect in progress.
        if (kind != ProbeKind::Tcp) {
          EXPECT_TRUE(refused(row, target, kind, true)) << state << " " << target;
        }
      }
    }
  }
};

TEST_F(TunnelLeakMatrixTest, WithTheKillSwitchNothingButTheEndpointCrossesThePhysicalLinkInAnyState) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);

  // Connecting: the start is held while the system's resolver keeps the endpoint's address back.
  holdEndpointAnswers();
  const auto asked = systemQueries();
  ASSERT_TRUE(client->start(manager, config()));
  EXPECT_EQ(awaitStatus(*client, manager, Connecting), std::vector{Connecting});
  ASSERT_TRUE(testing::eventually([&] { return systemQueries() > asked; })) << "the helper did not look the name up";
  sealed("connecting (start held)");
  EXPECT_EQ(client->status(manager)->status, Connecting);
  releaseEndpointAnswers();
  EXPECT_EQ(awaitStatus(*client, manager, Connected), std::vector{Connected});
  EXPECT_GT(capture_->counts().lookups, 0) << "the helper's own lookup passes the block";

  // Connected: the tunnel carries traffic; IPv6, which this tunnel does not carry, is refused.
  ASSERT_TRUE(testing::eventually([&] { return tunnelReachable(false); }));
  expectIpv6Refused(sealed("connected (IPv4 tunnel)"), "connected");

  // The peer unreachable: the tunnel is up, nothing answers it.
  serverPeer_->stop();
  sealed("error: peer unreachable");
  ASSERT_NO_FATAL_FAILURE(startServerPeer());

  // Reconnecting: the device is gone, the block holds.
  ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, manager));
  sealed("reconnecting (device gone)");

  // A start that fails: the endpoint's name has no address.
  ASSERT_TRUE(client->start(manager, config({.endpoint = "nowhere.keln.test"})));
  EXPECT_EQ(awaitStatus(*client, manager, Disconnected), (std::vector{Connecting, Disconnected}));
  sealed("error: start failed");

  // The helper frozen, stopped, restarted, killed, restarted.
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  kill(daemon_->pid(), SIGSTOP);
  sealed("helper frozen (SIGSTOP)");
  kill(daemon_->pid(), SIGCONT);
  client.reset();
  ASSERT_TRUE(daemon_->stop());
  daemon_.reset();
  sealed("helper stopped (SIGTERM)");
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
  sealed("helper restarted after its stop");
  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  client.reset();
  ASSERT_TRUE(daemon_->signal(SIGKILL));
  daemon_.reset();
  sealed("helper killed (SIGKILL)");
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
  sealed("helper restarted after the kill");

  // Keln gone: its connections end without a stop; the tunnel stays up and carries traffic.
  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  client.reset();
  sealed("Keln killed (its connections cut)");
  EXPECT_TRUE(tunnelReachable(false));

  // A tunnel with IPv6: IPv6 goes through it.
  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_TRUE(client->stop(manager));
  EXPECT_EQ(awaitStatus(*client, manager, Disconnected), (std::vector{Disconnecting, Disconnected}));
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config({.ipv6 = true})));
  ASSERT_TRUE(testing::eventually([&] { return tunnelReachable(true); })) << "IPv6 through the tunnel";
  const auto dual = sealed("connected (IPv4 and IPv6 tunnel)");
  for (const auto kind : testing::probeKinds) EXPECT_FALSE(refused(dual, tunnelSide, kind, true));

  ASSERT_TRUE(client->stop(manager));
  ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); }));
  expectNothingLeft("after the stop");
  printMatrix("Kill switch on");
}

TEST_F(TunnelLeakMatrixTest, WithoutTheKillSwitchTheMatrixShowsWhatGoesWhere) {
  // Before any tunnel every probe crosses the link: the capture sees what it must.
  const auto open = probe("disconnected");
  for (const auto& target : {physical, tunnelSide}) {
    for (const bool v6 : {false, true}) {
      for (const auto kind : testing::probeKinds) {
        const auto& outcome = open.outcomes.at(testing::ProbeCell{target, kind, v6});
        EXPECT_GT(outcome.seen, 0) << testing::kindName(kind) << (v6 ? "6 " : "4 ") << target;
      }
    }
  }

  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, false);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  // The tunnel routes everything: nothing crosses the link, and IPv6, which it does not carry,
  // is refused rather than sent around it.
  const auto connected = probe("connected (IPv4 tunnel)");
  expectNoLeak(connected, "connected");
  expectIpv6Refused(connected, "connected");
  serverPeer_->stop();
  expectNoLeak(probe("error: peer unreachable"), "peer unreachable");
  ASSERT_NO_FATAL_FAILURE(startServerPeer());
  ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, manager));
  // Without a block, a tunnel that is gone lets everything out.
  const auto dropped = probe("reconnecting (device gone)");
  EXPECT_GT(dropped.outcomes.at(testing::ProbeCell{physical, ProbeKind::Udp, false}).seen, 0);

  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config({.ipv6 = true})));
  ASSERT_TRUE(testing::eventually([&] { return tunnelReachable(true); })) << "IPv6 through the tunnel";
  expectNoLeak(probe("connected (IPv4 and IPv6 tunnel)"), "connected with IPv6");
  ASSERT_TRUE(client->stop(manager));
  printMatrix("Kill switch off");
}

}  // namespace
}  // namespace keln::tunnel
