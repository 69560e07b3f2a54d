// keln-tunneld fails closed (the lab is described in tunnel_lab.h): once a tunnel with the kill
// switch is wanted, nothing leaves beside it, whatever happens to the helper, a second helper,
// the device or a later start, until the user stops it; and a stop leaves nothing behind. Leaks
// are probes counted where they would arrive: on the server's side of the client's physical link.

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tunnel/tunnel_lab.h"
#include "tunnel/dataplane/process.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using enum ConnectionStatus;

class TunnelFailClosedTest : public TunnelLab {
 protected:
  // A saved configuration of this helper; its identifier.
  std::string save(TunnelClient& client, bool killSwitch, bool excludeLocalNetworks = false) {
    auto saved = client.save(labManager(killSwitch, excludeLocalNetworks));
    EXPECT_TRUE(saved) << saved.error().text;
    return saved ? saved->identifier : "";
  }

  void killDaemon() {
    auto killed = daemon_->signal(SIGKILL);
    ASSERT_TRUE(killed) << killed.error().text;
    daemon_.reset();
    // Its device ends with it; until then the tunnel's routes still lead into it.
    ASSERT_TRUE(testing::eventually([&] { return !interfaceExists(); }));
  }

  // A stop lifts the block and leaves nothing: the outside is reachable again.
  void expectLifted(const std::string& when) {
    ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); })) << when;
    expectNothingLeft(when);
    EXPECT_EQ(outsideRequest().value_or("failed"), "outside the tunnel") << when;
  }
};

TEST_F(TunnelFailClosedTest, AHelperRestartedAfterACrashKeepsTheBlockUntilAStartOrAStop) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  const auto sealedFrom = probesSoFar();

  // Killed, the helper cleans nothing up; restarted, it keeps the block, not the dead tunnel.
  ASSERT_NO_FATAL_FAILURE(killDaemon());
  expectSealed("while the killed helper is away");
  // A restart that fails (here: something else took the socket's place) leaves the block too.
  std::filesystem::remove(socketPath());
  { std::ofstream(socketPath()) << "not a socket"; }
  auto failed =
      testing::DaemonProcess::runRefused(testing::daemonArguments(dir_.path(), clientInterface_), client_->path());
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_EQ(failed->exitStatus, 1) << failed->errors;
  expectSealed("after a restart that failed");
  std::filesystem::remove(socketPath());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_TRUE(killSwitchPresent());
  EXPECT_FALSE(interfaceExists());
  EXPECT_EQ(rules().find(std::to_string(labTunnelTable)), std::string::npos) << rules();
  expectSealed("after the restart");
  client = connect();
  ASSERT_TRUE(client && client->watch());
  EXPECT_EQ(client->status(manager)->status, Disconnected);

  // A start takes the block over and carries traffic.
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  expectSealed("connected again", true);

  // Killed and restarted once more, a stop is what lifts the block.
  ASSERT_NO_FATAL_FAILURE(killDaemon());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  expectSealed("after the second restart");
  client = connect();
  ASSERT_TRUE(client && client->stop(manager));
  expectLifted("after the stop");
  EXPECT_EQ(leakedSince(sealedFrom), 0u);
}

TEST_F(TunnelFailClosedTest, ASecondHelperRefusesAndLeavesTheRunningTunnelAlone) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  const auto sealedFrom = probesSoFar();

  auto second =
      testing::DaemonProcess::runRefused(testing::daemonArguments(dir_.path(), clientInterface_), client_->path());
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->exitStatus, 1);
  EXPECT_NE(second->errors.find("another keln-tunneld is running"), std::string::npos) << second->errors;

  EXPECT_TRUE(interfaceExists());
  EXPECT_TRUE(killSwitchPresent());
  EXPECT_NE(rules().find(std::to_string(labTunnelTable)), std::string::npos) << rules();
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  expectSealed("beside the second helper", true);
  auto again = connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(manager)->status, Connected) << "the socket is still the first helper's";
  ASSERT_TRUE(client->stop(manager));
  expectLifted("after the stop");
  EXPECT_EQ(leakedSince(sealedFrom), 0u);
}

// A namespace routed through the client, as a container or a virtual machine is:
//   guest kgg<pid> 198.18.1.2/30 ── kgc<pid> 198.18.1.1/30 client (forwarding) ── veth ── server
TEST_F(TunnelFailClosedTest, ForwardedTrafficLeavesOnlyThroughTheTunnel) {
  const auto guestLink = "kgc" + id_;
  auto guest = testing::NetworkNamespace::create("keln-tunnel-g-" + id_);
  ASSERT_TRUE(guest) << guest.error().text;
  const auto& g = **guest;
  ASSERT_TRUE(runChecked({"ip", "link", "add", guestLink, "netns", client_->name(), "type", "veth", "peer", "name",
                          "kgg" + id_, "netns", g.name()}));
  ASSERT_TRUE(client_->ip({"address", "add", "198.18.1.1/30", "dev", guestLink}));
  ASSERT_TRUE(client_->ip({"link", "set", guestLink, "up"}));
  ASSERT_TRUE(g.ip({"address", "add", "198.18.1.2/30", "dev", "kgg" + id_}));
  ASSERT_TRUE(g.ip({"link", "set", "kgg" + id_, "up"}));
  ASSERT_TRUE(g.ip({"route", "add", "default", "via", "198.18.1.1"}));
  ASSERT_TRUE(server_->ip({"route", "add", "198.18.1.0/30", "via", "198.18.0.1"}));
  ASSERT_TRUE(testing::setSysctl(*client_, "net/ipv4/ip_forward", "1"));
  const auto forwarded = [&](const std::string& payload) {
    return testing::udpSend(g, testing::serverVethAddress, labProbePort, {.payload = payload});
  };
  // Before any tunnel, the guest reaches the server through the client.
  ASSERT_TRUE(forwarded("guest before"));
  ASSERT_TRUE(testing::eventually([&] { return probesSoFar() == 1; }));

  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  const auto sealedFrom = probesSoFar();
  ASSERT_TRUE(forwarded("guest while connected"));  // into the tunnel, not onto the link
  ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, manager));
  EXPECT_TRUE(killSwitchPresent());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(forwarded("guest after the drop"));
  ASSERT_NO_FATAL_FAILURE(killDaemon());
  ASSERT_TRUE(forwarded("guest while the helper is away"));
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(forwarded("guest after the restart"));

  client = connect();
  ASSERT_TRUE(client && client->stop(manager));
  expectLifted("after the stop");
  EXPECT_EQ(leakedSince(sealedFrom), 0u) << "forwarded probes left beside the tunnel";
}

TEST_F(TunnelFailClosedTest, OnlyTheDeviceReachesTheEndpointAndAddressConfigurationStaysOnTheLink) {
  auto dhcp = testing::UdpResponder::start(*server_, "0.0.0.0", 67, serverVeth_);
  ASSERT_TRUE(dhcp) << dhcp.error().text;
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  // The device's own packets pass: the tunnel carries traffic.
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");

  const auto expectRefused = [&](const testing::UdpOptions& options, std::uint16_t port, const std::string& what) {
    auto sent = testing::udpSend(*client_, testing::serverVethAddress, port, options);
    ASSERT_FALSE(sent) << what << " left beside the tunnel";
    EXPECT_EQ(sent.error().text, "sendto: Operation not permitted") << what;
  };
  for (const auto* phase : {"connected", "after the drop"}) {
    // Any other program sending to the endpoint's address and port.
    expectRefused({.bindDevice = clientVeth_, .payload = "to the endpoint"}, labPeerPort,
                  std::string("a plain datagram to the endpoint, ") + phase);
    // What looks like a DHCP renewal, unicast to a server anywhere.
    expectRefused({.bindDevice = clientVeth_, .sourcePort = 68, .payload = "renewal"}, 67,
                  std::string("a unicast datagram from the DHCP client's port, ") + phase);
    if (std::string_view(phase) == "connected") {
      ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, manager));
    }
  }
  ASSERT_TRUE(client->stop(manager));
  expectLifted("after the stop");
  EXPECT_TRUE(testing::udpSend(*client_, testing::serverVethAddress, 67, {.sourcePort = 68, .payload = "after"}));
  ASSERT_TRUE(testing::eventually([&] { return !(*dhcp)->received().empty(); }));
  EXPECT_EQ((*dhcp)->received(), std::vector<std::string>{"after"});
}

TEST_F(TunnelFailClosedTest, LocalNetworksStayReachableWhenTheConfigurationExcludesThem) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  // The server's veth address is on the client's local network 198.18.0.0/30, reached over the veth.
  const auto onTheLink = [&] {
    return testing::httpGet(*client_, testing::serverVethAddress, labOutsideHttpPort, {.bindDevice = clientVeth_});
  };
  EXPECT_EQ(onTheLink().value_or("failed"), "outside the tunnel");
  ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, manager));
  EXPECT_TRUE(killSwitchPresent());
  EXPECT_EQ(onTheLink().value_or("failed"), "outside the tunnel") << "after the drop";

  // Without the exclusion, the same network is blocked.
  auto sealed = client->save(labManager(true, false));
  ASSERT_TRUE(sealed);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, sealed->identifier, clientConfig()));
  expectBlocked(true, "the local network without the exclusion");
  ASSERT_TRUE(client->stop(sealed->identifier));
  expectLifted("after the stop");
}

TEST_F(TunnelFailClosedTest, AHostNameEndpointComesBackUnderTheKeptBlock) {
  // The endpoint's name is known only to the server's DNS server: the system's resolver.
  const std::string name = "peer.keln.test";
  const auto answering = [&](std::string_view query) {
    return testing::dnsAnswer(query, name, testing::serverVethAddress);
  };
  auto dns = testing::UdpResponder::start(*server_, testing::serverVethAddress, 53, "", answering);
  ASSERT_TRUE(dns) << dns.error().text;
  const auto resolvConf = dir_.path() / "resolv.conf";
  {
    std::ofstream out(resolvConf);
    out << "nameserver " << testing::serverVethAddress << "\noptions timeout:2 attempts:1\n";
  }
  ASSERT_TRUE(daemon_->stop());
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf));

  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig(name)));
  EXPECT_FALSE((*dns)->received().empty()) << "the name was resolved through the test's server";
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "endpoints.json")) << "its address is kept beside the state";

  // The tunnel drops; the block stays. The helper's own lookups pass it: the same start asks
  // the resolver again and brings the tunnel back, while any other query stays blocked.
  ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, manager));
  const auto asked = (*dns)->received().size();
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig(name)));
  EXPECT_GT((*dns)->received().size(), asked) << "the helper looked the name up again under the block";
  EXPECT_FALSE(testing::udpSend(*client_, testing::serverVethAddress, 53, {.bindDevice = clientVeth_}))
      << "a query of another program left under the block";
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");

  // With the resolver gone, a restarted helper, under the block the killed one left, brings the
  // tunnel back with the address kept from the last start.
  dns->reset();
  ASSERT_NO_FATAL_FAILURE(killDaemon());
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf));
  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig(name)));
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");

  // The stop lifts the block, and the kept addresses go with it.
  ASSERT_TRUE(client->stop(manager));
  expectLifted("after the stop");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "endpoints.json"));
}

TEST_F(TunnelFailClosedTest, AStopOfEitherConfigurationLiftsTheBlockAFailedStartLeft) {
  for (const bool stopTheFirst : {true, false}) {
    SCOPED_TRACE(stopTheFirst ? "stopping the configuration that dropped" : "stopping the one that failed");
    auto client = connect();
    ASSERT_TRUE(client && client->watch());
    const auto first = save(*client, true);
    const auto second = save(*client, true);
    ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, first, clientConfig()));
    ASSERT_NO_FATAL_FAILURE(dropTunnel(*client, first));

    // The second cannot come up: under the block its endpoint's name cannot be resolved.
    ASSERT_TRUE(client->start(second, clientConfig("nowhere.keln.test")));
    EXPECT_EQ(awaitStatus(*client, second, Disconnected), (std::vector{Connecting, Disconnected}));
    EXPECT_TRUE(killSwitchPresent());
    expectSealed("after the failed start");

    ASSERT_TRUE(client->stop(stopTheFirst ? first : second));
    expectLifted("after the stop");
  }
}

// Another tool's tunnel in the same routing table, with a rule of its own.
TEST_F(TunnelFailClosedTest, OnlyTheHelpersOwnRoutesAndRulesGo) {
  const auto other = "kfa" + id_;
  ASSERT_TRUE(client_->ip({"link", "add", other, "type", "veth", "peer", "name", "kfb" + id_}));
  ASSERT_TRUE(client_->ip({"link", "set", other, "up"}));
  const auto table = std::to_string(labTunnelTable);
  ASSERT_TRUE(client_->ip({"route", "add", "198.18.7.0/24", "dev", other, "table", table}));
  ASSERT_TRUE(client_->ip({"rule", "add", "priority", "32000", "from", "198.18.7.0/24", "lookup", table}));
  const auto expectOthersKept = [&](const std::string& when) {
    EXPECT_NE(tableRoutes().find("198.18.7.0/24 dev " + other), std::string::npos) << when << "\n" << tableRoutes();
    EXPECT_NE(rules().find("32000:\tfrom 198.18.7.0/24 lookup " + table), std::string::npos) << when << "\n" << rules();
  };

  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  ASSERT_NO_FATAL_FAILURE(killDaemon());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  expectOthersKept("after the start-up clean-up");
  EXPECT_EQ(tableRoutes().find(clientInterface_), std::string::npos);

  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, clientConfig()));
  ASSERT_TRUE(client->stop(manager));
  expectLifted("after the stop");
  expectOthersKept("after the stop");
}

}  // namespace
}  // namespace keln::tunnel
