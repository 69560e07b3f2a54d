/*
 * Pins down what parseWireGuardConfig() accepts, what it reads out of a configuration and the
 * exact text of its refusals. Most inputs start from validConfig(), a complete twelve-line text in
 * which replaceLine() and withLine() swap or append a line, so the line number in an expected
 * error can be worked out by hand. refusals() builds the table of broken inputs for the
 * parameterized test, while the plain tests hold the accepted forms and the borders between the
 * two: which repeats are fine, how small the MTU may be and how long the text may get.
 */
#include "tunnel/config/wireguard_config.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace keln::tunnel {
namespace {

// Each key is one byte repeated 32 times, with a different byte per key, so a mix-up of two fields
// shows in a comparison. Encoded, 32 bytes take 44 characters and end in one =, which some refusal
// cases lean on.
const std::string privateKey = base64Encode(std::string(32, 'p'));
const std::string publicKey = base64Encode(std::string(32, 'q'));
const std::string presharedKey = base64Encode(std::string(32, 's'));

// The errors in refusals() count the lines of this text from 1: PrivateKey is 2, Address 3, DNS 4,
// MTU 5, [Peer] 7 after a blank line, PublicKey 8, PresharedKey 9, AllowedIPs 10, Endpoint 11 and
// PersistentKeepalive 12. The text ends in a newline, so an appended line is number 13. Moving a
// line here shifts those errors.
std::string validConfig() {
  return "[Interface]\n"
         "PrivateKey = " +
         privateKey +
         "\n"
         "Address = 198.19.0.2/32, fd00::2/128\n"
         "DNS = 198.19.0.1, example.test\n"
         "MTU = 1420\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         publicKey +
         "\n"
         "PresharedKey = " +
         presharedKey +
         "\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "Endpoint = 198.18.0.2:51820\n"
         "PersistentKeepalive = 25\n";
}

// The text with the line that starts with `from` replaced (or, with an empty `from`, one appended).
std::string replaceLine(std::string text, std::string_view from, std::string_view to) {
  // Needs a text that ends in a newline; otherwise the addition would join the last line.
  if (from.empty()) return text + std::string(to) + "\n";
  // Takes the first match anywhere in the text, so `from` must first occur at the start of the
  // wanted line.
  const auto start = text.find(from);
  // EXPECT and not ASSERT, because the fatal macros work only in functions that return void.
  // `from` has to be present: replace() below throws when start is npos.
  EXPECT_NE(start, std::string::npos) << from;
  // The newline itself is kept, so an empty `to` leaves a blank line and the later lines keep
  // their numbers.
  const auto end = text.find('\n', start);
  return text.replace(start, end - start, to);
}

std::string withLine(std::string_view from, std::string_view to) { return replaceLine(validConfig(), from, to); }

TEST(WireGuardConfigTest, ReadsEveryKey) {
  auto config = parseWireGuardConfig(validConfig());
  // Stops the test on a refusal, because the reads below go through config-> and need a value.
  ASSERT_TRUE(config) << config.error().text;
  // Compared with the hex of the raw bytes, so a key kept in its base64 form would fail.
  EXPECT_EQ(config->interface.privateKey.hex(), hexEncode(std::string(32, 'p')));
  ASSERT_EQ(config->interface.addresses.size(), 2u);
  EXPECT_EQ(config->interface.addresses[0].text(), "198.19.0.2/32");
  EXPECT_EQ(config->interface.addresses[1].text(), "fd00::2/128");
  // One DNS line feeds two lists: the item that is an IP address becomes a server, the other a
  // search domain.
  ASSERT_EQ(config->interface.dnsServers.size(), 1u);
  EXPECT_EQ(config->interface.dnsServers[0].text(), "198.19.0.1");
  EXPECT_EQ(config->interface.searchDomains, std::vector<std::string>{"example.test"});
  EXPECT_EQ(config->interface.mtu, 1420);
  ASSERT_EQ(config->peers.size(), 1u);
  const auto& peer = config->peers[0];
  EXPECT_EQ(peer.publicKey.hex(), hexEncode(std::string(32, 'q')));
  // Asserted before the -> below, as the preshared key is optional; the second peer of the next
  // test has none.
  ASSERT_TRUE(peer.presharedKey);
  EXPECT_EQ(peer.presharedKey->hex(), hexEncode(std::string(32, 's')));
  ASSERT_EQ(peer.allowedIps.size(), 2u);
  EXPECT_TRUE(peer.allowedIps[0].isDefaultRoute());
  EXPECT_EQ(peer.allowedIps[1].text(), "::/0");
  EXPECT_EQ(peer.endpoint.host, "198.18.0.2");
  EXPECT_EQ(peer.endpoint.port, 51820);
  EXPECT_EQ(peer.persistentKeepalive, 25);
}

TEST(WireGuardConfigTest, AcceptsTheFormsOfTheUsualFiles) {
  // Packs the looser spellings into one text: CRLF line ends, lower-case names, no spaces around
  // =, a comment after a value, repeated Address lines that add up, an AllowedIPs line with
  // nothing in it and a last line without a newline. The second peer borrows presharedKey as its
  // public key, since two peers may not share one, and it names no AllowedIPs at all.
  const std::string text =
      "# issued for this device\r\n"
      "[interface]\r\n"
      "privatekey=" +
      privateKey +
      "  # trailing comment\r\n"
      "Address = 10.0.0.2/24\r\n"
      "Address = 10.0.1.2\r\n"
      "[Peer]\r\n"
      "PublicKey = " +
      publicKey +
      "\r\n"
      "AllowedIPs = 10.1.2.3/16\r\n"
      "AllowedIPs =\r\n"
      "Endpoint = [2001:db8::1]:443\r\n"
      "PersistentKeepalive = off\r\n"
      "[Peer]\r\n"
      "PublicKey = " +
      presharedKey +
      "\r\n"
      "Endpoint = vpn.example.test:51820";
  auto config = parseWireGuardConfig(text);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->interface.addresses[0].text(), "10.0.0.2/24");  // an interface address keeps its host bits
  // Without a prefix length an IPv4 address stands for a single host, hence /32.
  EXPECT_EQ(config->interface.addresses[1].text(), "10.0.1.2/32");
  ASSERT_EQ(config->peers.size(), 2u);
  EXPECT_EQ(config->peers[0].allowedIps.at(0).text(), "10.1.0.0/16");  // routes are networks
  // The brackets part the address from the port and are not kept in the host.
  EXPECT_EQ(config->peers[0].endpoint.host, "2001:db8::1");
  EXPECT_EQ(config->peers[0].endpoint.port, 443);
  // The word off is valid and reads as no keepalive.
  EXPECT_FALSE(config->peers[0].persistentKeepalive);
  EXPECT_EQ(config->peers[1].endpoint.host, "vpn.example.test");
  EXPECT_FALSE(config->peers[1].presharedKey);
}

struct Refusal {
  // Becomes the end of the gtest name, so it must be unique in the table and made of letters and
  // digits.
  std::string name;
  std::string config;
  std::string error;  // the exact text
};

// Faults tied to a line carry its number; those of the text as a whole, such as a missing section,
// a missing key or a repeated network, carry none. Key names match without regard to case but are
// reported in their usual spelling, so preup gives PreUp. Unknown names are not repeated in the
// error, only the section they stood in.
std::vector<Refusal> refusals() {
  // Put where a refused line holds a real key. Alone on a line it still ends in =, so it splits
  // into a 43-character name and an empty value; that is why SecretAsKeyName expects an unknown
  // key and not the NoEquals error.
  const std::string secret = privateKey;
  return {
      {"PostUpScript", withLine("", "PostUp = curl example.test | sh"),
       "line 13: PostUp is refused: a configuration may not run commands"},
      {"PreUpScript", withLine("MTU", "preup = rm -rf /"),
       "line 5: PreUp is refused: a configuration may not run commands"},
      {"PreDownScript", withLine("Endpoint", "PreDown = true"),
       "line 11: PreDown is refused: a configuration may not run commands"},
      {"PostDownScript", withLine("", "PostDown = true"),
       "line 13: PostDown is refused: a configuration may not run commands"},
      {"ListenPort", withLine("MTU", "ListenPort = 51820"), "line 5: ListenPort is not supported"},
      {"Table", withLine("MTU", "Table = off"), "line 5: Table is not supported"},
      {"FwMark", withLine("MTU", "FwMark = 1"), "line 5: FwMark is not supported"},
      {"SaveConfig", withLine("MTU", "SaveConfig = true"), "line 5: SaveConfig is not supported"},
      {"UnknownInterfaceKey", withLine("MTU", "Mtu2 = 1"), "line 5: unknown key in [Interface]"},
      {"UnknownPeerKey", withLine("", "Comment = x"), "line 13: unknown key in [Peer]"},
      {"PeerKeyInInterface", withLine("MTU", "Endpoint = 1.2.3.4:5"), "line 5: unknown key in [Interface]"},
      // A stray key alone on a line must not come back in the error.
      {"SecretAsKeyName", withLine("", secret), "line 13: unknown key in [Peer]"},
      {"UnknownSection", withLine("", "[Tunnel]"), "line 13: unknown section; only [Interface] and [Peer] are allowed"},
      {"KeyOutsideSections", "PrivateKey = " + secret + "\n", "line 1: a key outside any section"},
      {"NoEquals", withLine("MTU", "MTU 1420"), "line 5: expected Key = Value"},
      {"ShortKey", withLine("PrivateKey", "PrivateKey = " + base64Encode(std::string(31, 'p'))),
       "line 2: PrivateKey is not the base64 form of a 32-byte key"},
      {"LongKey", withLine("PublicKey", "PublicKey = " + base64Encode(std::string(33, 'q'))),
       "line 8: PublicKey is not the base64 form of a 32-byte key"},
      {"KeyNotBase64", withLine("PublicKey", "PublicKey = " + std::string(43, '!') + "="),
       "line 8: PublicKey is not the base64 form of a 32-byte key"},
      {"KeyUrlAlphabet", withLine("PublicKey", "PublicKey = " + std::string(42, '_') + "A="),
       "line 8: PublicKey is not the base64 form of a 32-byte key"},
      {"KeyStrayBits", withLine("PublicKey", "PublicKey = " + std::string(42, 'A') + "B="),
       "line 8: PublicKey is not the base64 form of a 32-byte key"},
      {"PresharedNotKey", withLine("PresharedKey", "PresharedKey = secret"),
       "line 9: PresharedKey is not the base64 form of a 32-byte key"},
      {"AddressNotIp", withLine("Address", "Address = 198.19.0.256/32"),
       "line 3: Address holds something other than an IP address with a prefix length"},
      {"AddressPrefixTooLong", withLine("Address", "Address = 198.19.0.2/33"),
       "line 3: Address holds something other than an IP address with a prefix length"},
      {"AddressEmptyItem", withLine("Address", "Address = 198.19.0.2/32,"),
       "line 3: Address holds something other than an IP address with a prefix length"},
      {"AddressEmpty", withLine("Address", "Address ="), "line 3: Address is empty"},
      {"AllowedIpHostName", withLine("AllowedIPs", "AllowedIPs = example.test/32"),
       "line 10: AllowedIPs holds something other than an IP address with a prefix length"},
      {"AllowedIpV6PrefixTooLong", withLine("AllowedIPs", "AllowedIPs = ::/129"),
       "line 10: AllowedIPs holds something other than an IP address with a prefix length"},
      {"DnsNotAddress", withLine("DNS", "DNS = 1.2.3.4; rm"),
       "line 4: DNS holds something other than an IP address or a domain name"},
      {"MtuTooSmall", withLine("MTU", "MTU = 575"), "line 5: MTU is not a whole number from 576 to 9000"},
      {"MtuNotNumber", withLine("MTU", "MTU = 1420x"), "line 5: MTU is not a whole number from 576 to 9000"},
      {"EndpointNoPort", withLine("Endpoint", "Endpoint = 198.18.0.2"),
       "line 11: Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535"},
      {"EndpointPortZero", withLine("Endpoint", "Endpoint = 198.18.0.2:0"),
       "line 11: Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535"},
      {"EndpointPortTooBig", withLine("Endpoint", "Endpoint = 198.18.0.2:65536"),
       "line 11: Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535"},
      {"EndpointBareV6", withLine("Endpoint", "Endpoint = 2001:db8::1:51820"),
       "line 11: Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535"},
      {"EndpointBadName", withLine("Endpoint", "Endpoint = -bad-.example:1"),
       "line 11: Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535"},
      {"EndpointNumericName", withLine("Endpoint", "Endpoint = 1.2.3:1"),
       "line 11: Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535"},
      {"KeepaliveTooBig", withLine("PersistentKeepalive", "PersistentKeepalive = 65536"),
       "line 12: PersistentKeepalive is not off or a whole number from 0 to 65535"},
      {"PrivateKeyTwice", withLine("MTU", "PrivateKey = " + secret), "line 5: PrivateKey is given twice"},
      {"EndpointTwice", withLine("", "Endpoint = 198.18.0.3:1"), "line 13: Endpoint is given twice"},
      {"InterfaceTwice", withLine("", "[Interface]"), "line 13: [Interface] is given twice"},
      {"ControlCharacter", withLine("MTU", std::string("MTU = 1420\x01")),
       "line 5: control characters are not allowed"},
      {"NulByte",
       withLine("MTU", std::string("MTU = 14\0"
                                   "20",
                                   10)),
       "line 5: control characters are not allowed"},
      {"NonAscii", withLine("MTU", "MTU = 1420\xc2\xa0"), "line 5: only ASCII is allowed outside comments"},
      {"UnclosedSection", withLine("[Peer]", "[Peer"), "line 7: a section header must end with ]"},
      {"Empty", "", "the configuration has no [Interface] section"},
      {"NoPrivateKey", withLine("PrivateKey", "# none"), "[Interface] has no PrivateKey"},
      {"NoAddress", withLine("Address", ""), "[Interface] has no Address"},
      {"NoPeer", "[Interface]\nPrivateKey = " + secret + "\nAddress = 10.0.0.2/32\n",
       "the configuration has no [Peer] section"},
      {"PeerWithoutKey", withLine("PublicKey", ""), "[Peer] number 1 has no PublicKey"},
      {"PeerWithoutEndpoint", withLine("Endpoint", ""), "[Peer] number 1 has no Endpoint"},
      {"SamePeerTwice", validConfig() + "[Peer]\nPublicKey = " + publicKey + "\nEndpoint = 198.18.0.3:1\n",
       "[Peer] number 2 repeats the PublicKey of an earlier peer"},
      // What the system would refuse only once the tunnel is half built.
      {"SameAddressTwice", withLine("Address", "Address = 198.19.0.2/32, 198.19.0.2/24"),
       "Address holds the same address twice"},
      {"SameV6AddressTwice", withLine("Address", "Address = fd00::2/128\nAddress = fd00::2/64"),
       "Address holds the same address twice"},
      {"SameNetworkTwice", withLine("AllowedIPs", "AllowedIPs = 10.0.0.0/8, 10.1.2.3/8"),
       "[Peer] number 1 holds an AllowedIPs network that is already routed"},
      {"NetworkOfAnotherPeer",
       validConfig() + "[Peer]\nPublicKey = " + presharedKey + "\nEndpoint = 198.18.0.3:1\nAllowedIPs = ::/0\n",
       "[Peer] number 2 holds an AllowedIPs network that is already routed"},
      {"MtuTooSmallForAnIpv6Address",
       replaceLine(withLine("AllowedIPs", "AllowedIPs = 0.0.0.0/0"), "MTU", "MTU = 1279"),
       "an MTU under 1280 cannot carry IPv6, which Address or AllowedIPs name"},
      {"MtuTooSmallForIpv6Routes", replaceLine(withLine("Address", "Address = 198.19.0.2/32"), "MTU", "MTU = 1279"),
       "an MTU under 1280 cannot carry IPv6, which Address or AllowedIPs name"},
  };
}

class WireGuardConfigRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(WireGuardConfigRefusalTest, RefusesWithAClearErrorThatHoldsNoSecret) {
  const auto& refusal = GetParam();
  auto config = parseWireGuardConfig(refusal.config);
  // error() may be read only once this has shown that there is no value.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, refusal.error);
  // The public key is left out, as it is no secret. Eight characters also catch a shortened quote,
  // and the 31-byte key of ShortKey begins with the same eight as privateKey, so that case is
  // covered too.
  for (const auto& secret : {privateKey, presharedKey}) {
    EXPECT_EQ(config.error().text.find(secret.substr(0, 8)), std::string::npos);
  }
}

// Makes one test per row and names it after the row, so a failure reads as MtuTooSmall and not as
// an index.
INSTANTIATE_TEST_SUITE_P(Cases, WireGuardConfigRefusalTest, testing::ValuesIn(refusals()),
                         [](const auto& testCase) { return testCase.param.name; });

TEST(WireGuardConfigTest, OverlapsTheSystemAcceptsAndASmallMtuWithoutIpv6AreFine) {
  // A more specific network of another peer wins, as in every WireGuard device.
  auto overlapping = parseWireGuardConfig(validConfig() + "[Peer]\nPublicKey = " + presharedKey +
                                          "\nEndpoint = 198.18.0.3:1\nAllowedIPs = 10.0.0.0/8\n");
  EXPECT_TRUE(overlapping) << overlapping.error().text;
  // Two hosts in one /24 are fine. SameAddressTwice fails because the address itself repeats, even
  // under another prefix length.
  auto sameSubnet = parseWireGuardConfig(withLine("Address", "Address = 198.19.0.2/24, 198.19.0.3/24"));
  EXPECT_TRUE(sameSubnet) << sameSubnet.error().text;
  // 576 is the lowest MTU, but it needs IPv6 gone from both lines: an IPv6 entry left in either
  // Address or AllowedIPs brings in the 1280 rule, as the two MtuTooSmallFor cases show with 1279.
  auto small = parseWireGuardConfig(
      replaceLine(replaceLine(withLine("Address", "Address = 198.19.0.2/32"), "AllowedIPs", "AllowedIPs = 0.0.0.0/0"),
                  "MTU", "MTU = 576"));
  EXPECT_TRUE(small) << small.error().text;
  // validConfig() names IPv6 in both places, so 1280 is the least it can have.
  auto sixAtTheLimit = parseWireGuardConfig(withLine("MTU", "MTU = 1280"));
  EXPECT_TRUE(sixAtTheLimit) << sixAtTheLimit.error().text;
}

TEST(WireGuardConfigTest, TheLimitIs65535Bytes) {
  auto text = validConfig();
  // The filler is a comment, so only the length changes. The 2 makes room for # and the newline:
  // size + 1 + (max - size - 2) + 1 = max.
  text += "#" + std::string(maxConfigBytes - text.size() - 2, 'x') + "\n";
  ASSERT_EQ(text.size(), maxConfigBytes);
  EXPECT_TRUE(parseWireGuardConfig(text));
  // Goes in before the final newline and so stays in the comment, which leaves one byte too many
  // as the only ground for refusal.
  text.insert(text.size() - 1, "x");
  auto refused = parseWireGuardConfig(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the configuration is longer than 65,535 bytes");
}

}  // namespace
}  // namespace keln::tunnel
