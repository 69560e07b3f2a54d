/*
 * Checks the text that the data plane exchanges with its neighbours, comparing strings without
 * opening a device or loading a firewall. One group turns a WireGuard configuration into the
 * device's set request and reads peer statistics back from the same key=value protocol. The other
 * renders a kill switch plan as an nftables script and looks for rules that must be there and
 * looser ones that must not. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "tunnel/dataplane/kill_switch.h"
#include "tunnel/dataplane/wireguard_device.h"

namespace keln::tunnel {
namespace {

TEST(UapiTest, TheSetRequestCarriesEveryPeerSetting) {
  // Keys of 32 repeated bytes satisfy the length WireGuard requires. They go in as base64 and must
  // come out as hex, so 'p' repeated 32 times becomes "70" repeated 32 times. A different letter
  // for each key exposes a swap between fields.
  const std::string text = "[Interface]\nPrivateKey = " + base64Encode(std::string(32, 'p')) +
                           "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + base64Encode(std::string(32, 'q')) +
                           "\nPresharedKey = " + base64Encode(std::string(32, 's')) +
                           "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = [2001:db8::1]:51820\nPersistentKeepalive = 25\n";
  auto config = parseWireGuardConfig(text);
  ASSERT_TRUE(config) << config.error().text;
  // The endpoint is passed as an already resolved address beside the parsed configuration. The
  // last 51820 is the firewall mark, which comes out as fwmark; it merely equals the port here.
  const DeviceSettings settings{*config, {ResolvedEndpoint{*IpAddress::parse("2001:db8::1"), 51820}}, 51820};
  // The whole request is compared, so order counts: device keys come first, and public_key opens
  // the peer to which the following lines belong. The final empty line ends the request.
  EXPECT_EQ(uapiSetRequest(settings),
            "set=1\nprivate_key=" + hexEncode(std::string(32, 'p')) +
                "\nfwmark=51820\nreplace_peers=true\n"
                "public_key=" +
                hexEncode(std::string(32, 'q')) + "\npreshared_key=" + hexEncode(std::string(32, 's')) +
                "\nendpoint=[2001:db8::1]:51820\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                "persistent_keepalive_interval=25\n\n");
}

TEST(UapiTest, StatisticsAddUpPeersAndTakeTheLatestHandshake) {
  // Three peers: received bytes are 10 + 1 + 0 = 11 and sent bytes 20 + 2 + 0 = 22. The second
  // peer's handshake is 100 seconds after the first's, and the third's zero must not displace it.
  auto statistics = parseUapiStatistics(
      "private_key=00\nlisten_port=1\npublic_key=aa\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n"
      "rx_bytes=10\ntx_bytes=20\npublic_key=bb\nlast_handshake_time_sec=1700000100\nlast_handshake_time_nsec="
      "250000000\n"
      "rx_bytes=1\ntx_bytes=2\npublic_key=cc\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nrx_bytes=0\ntx_"
      "bytes=0\n");
  ASSERT_TRUE(statistics) << statistics.error().text;
  EXPECT_EQ(statistics->rxBytes, 11u);
  EXPECT_EQ(statistics->txBytes, 22u);
  // The 250000000 nanoseconds belong to the winning peer and print as .25, without trailing zeros.
  EXPECT_EQ(formatRfc3339(statistics->latestHandshake), "2023-11-14T22:15:00.25Z");

  auto fresh = parseUapiStatistics(
      "public_key=aa\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nrx_bytes=0\ntx_bytes=0\n");
  ASSERT_TRUE(fresh);
  // A peer that never shook hands reports zero, which must become the year 1 zero time, not 1970.
  EXPECT_EQ(formatRfc3339(fresh->latestHandshake), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(parseUapiStatistics("rx_bytes=-1\n"));
}

TEST(KillSwitchTest, EachExceptionIsAsNarrowAsItsPurpose) {
  const KillSwitchPlan plan{"keln0",
                            51820,
                            {ResolvedEndpoint{*IpAddress::parse("198.18.0.2"), 51820},
                             ResolvedEndpoint{*IpAddress::parse("2001:db8::1"), 443}},
                            {LocalNetwork{*IpPrefix::parse("192.168.1.0/24"), "eth0"}},
                            {*IpAddress::parse("198.18.5.53")}};
  const auto script = killSwitchScript(plan);
  // Replaced in one transaction, whether it existed or not.
  EXPECT_TRUE(
      script.starts_with("table inet keln_tunneld\ndelete table inet keln_tunneld\ntable inet keln_tunneld {\n"));
  // Rules are searched for as substrings, so this list proves presence, not order or chain.
  for (const auto* rule : {
           "type filter hook output priority filter; policy drop;",
           "type filter hook input priority filter; policy drop;",
           "type filter hook forward priority filter; policy drop;",
           "oifname \"lo\" accept",
           "oifname \"keln0\" accept",
           "iifname \"keln0\" accept",
           "iifname \"keln0\" ct state established,related accept",
           // Only the device's own packets to an endpoint.
           "meta mark 51820 ip daddr 198.18.0.2 udp dport 51820 accept",
           "meta mark 51820 ip6 daddr 2001:db8::1 udp dport 443 accept",
           "ip saddr 198.18.0.2 udp sport 51820 accept",
           // Address configuration and neighbour discovery stay on the link.
           "ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept",
           "ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept",
           "ip6 daddr { fe80::/10, ff02::/16 } ip6 hoplimit 255 icmpv6 type",
           // A local network, on its own link.
           "oifname \"eth0\" ip daddr 192.168.1.0/24 accept",
           "iifname \"eth0\" ip saddr 192.168.1.0/24 accept",
           // The helper's own lookups of the endpoints' names, and their answers.
           "meta mark 51820 ip daddr 198.18.5.53 udp dport 53 accept",
           "ip saddr 198.18.5.53 udp sport 53 accept",
       }) {
    EXPECT_NE(script.find(rule), std::string::npos) << rule;
  }
  // The four leading spaces tie each text to the start of an indented rule. Without them the
  // search would also hit the narrow rules, which contain the same words after their mark or
  // address match.
  for (const auto* loose : {"    udp sport 68 udp dport 67 accept", "    udp sport 546 udp dport 547 accept",
                            "    ip daddr 198.18.0.2 udp dport 51820 accept", "    icmpv6 type",
                            "    ip daddr 198.18.5.53 udp dport 53 accept"}) {
    EXPECT_EQ(script.find(loose), std::string::npos) << loose;
  }
  EXPECT_EQ(killSwitchScript(KillSwitchPlan{"keln0", 51820, {}, {}, {}}).find("eth0"), std::string::npos);
}

}  // namespace
}  // namespace keln::tunnel
