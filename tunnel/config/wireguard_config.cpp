/*
 * Reads a WireGuard configuration text into a WireGuardConfig, stopping at the first error. Each
 * line is cleaned, split at its first equals sign and handed to the handler of the section it
 * stands in, which checks the value and stores it. Rules that need the whole text, such as
 * required keys and clashes between peers, wait until the last line is read. Errors in a line
 * carry its number; those found at the end do not. A Parser serves one text only, because run
 * moves its result out.
 */
#include "tunnel/config/wireguard_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <set>

namespace keln::tunnel {
namespace {

enum class Section { None, Interface, Peer };

// Keys of the usual configuration files that we recognise only to refuse them by name.
constexpr std::array scriptKeys{std::string_view("PreUp"), std::string_view("PostUp"), std::string_view("PreDown"),
                                std::string_view("PostDown")};
constexpr std::array unsupportedKeys{std::string_view("SaveConfig"), std::string_view("Table"),
                                     std::string_view("FwMark"), std::string_view("ListenPort")};

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The result is a view into the caller's text, not a copy. Carriage returns count as blanks, so
// files with CRLF line endings read like any others.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Empty items are kept: "a,,b" gives three items and an empty value gives one. The callers' own
// parsers then refuse the empty item, so a stray comma is an error rather than being skipped.
std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    const auto comma = value.find(',');
    items.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

// Unlike parseDecimal for addresses, this accepts leading zeros, so "0025" is 25. Trailing text as
// in "1420x" and numbers too large for an int are refused.
std::optional<int> parseInteger(std::string_view text, int min, int max) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

class Parser {
 public:
  Result<WireGuardConfig> run(std::string_view text);

 private:
  Status line(std::string_view text);
  Status section(std::string_view name);
  Status interfaceKey(std::string_view key, std::string_view value);
  Status peerKey(std::string_view key, std::string_view value);
  Status finish();
  Status checkInterfaceFits() const;
  std::unexpected<Error> refuse(const std::string& what) const {
    return fail("line " + std::to_string(lineNumber_) + ": " + what);
  }
  // Sets a single-valued key once.
  Status once(bool& seen, std::string_view name, const std::function<Status()>& apply) {
    if (seen) return refuse(std::string(name) + " is given twice");
    seen = true;
    return apply();
  }
  Status prefixList(std::string_view value, std::string_view name, bool asNetworks, std::vector<IpPrefix>& into);

  WireGuardConfig config_;
  Section section_ = Section::None;
  int lineNumber_ = 0;
  bool seenInterface_ = false;
  bool seenPrivateKey_ = false;
  bool seenMtu_ = false;
  struct PeerSeen {
    bool publicKey = false, presharedKey = false, endpoint = false, keepalive = false;
  };
  // Runs parallel to config_.peers: section() adds to both together, and finish() reads them by
  // the same index.
  std::vector<PeerSeen> peerSeen_;
};

Result<WireGuardConfig> Parser::run(std::string_view text) {
  if (text.size() > maxConfigBytes) return fail("the configuration is longer than 65,535 bytes");
  while (!text.empty()) {
    ++lineNumber_;
    const auto end = text.find('\n');
    if (auto ok = line(text.substr(0, end)); !ok) return errorOf(ok);
    // A final newline leaves nothing behind it, so it does not count as one more line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (auto ok = finish(); !ok) return errorOf(ok);
  return std::move(config_);
}

Status Parser::line(std::string_view text) {
  // Runs on the raw line, so control characters are refused even in comments. The ASCII check
  // comes after the comment is cut off, so comments may hold other languages.
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
      return refuse("control characters are not allowed");
    }
  }
  text = trim(text.substr(0, text.find('#')));
  if (text.empty()) return {};
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return refuse("only ASCII is allowed outside comments");
  }
  if (text.front() == '[') {
    // A lone "[" fails here too, so at least two characters remain and the length minus 2 below
    // cannot wrap around.
    if (text.back() != ']') return refuse("a section header must end with ]");
    return section(trim(text.substr(1, text.size() - 2)));
  }
  // The first equals sign divides the line, so the padding at the end of a base64 key stays in the
  // value.
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return refuse("expected Key = Value");
  const auto key = trim(text.substr(0, equals));
  const auto value = trim(text.substr(equals + 1));
  // Tested before the section is looked at, so these keys get their own message wherever they
  // stand.
  for (const auto name : scriptKeys) {
    if (equalsIgnoringCase(key, name))
      return refuse(std::string(name) + " is refused: a configuration may not run commands");
  }
  for (const auto name : unsupportedKeys) {
    if (equalsIgnoringCase(key, name)) return refuse(std::string(name) + " is not supported");
  }
  switch (section_) {
    case Section::Interface: return interfaceKey(key, value);
    case Section::Peer: return peerKey(key, value);
    case Section::None: break;
  }
  return refuse("a key outside any section");
}

Status Parser::section(std::string_view name) {
  if (equalsIgnoringCase(name, "Interface")) {
    if (seenInterface_) return refuse("[Interface] is given twice");
    seenInterface_ = true;
    section_ = Section::Interface;
    return {};
  }
  if (equalsIgnoringCase(name, "Peer")) {
    // Each [Peer] header starts a new peer, and the keys that follow go to the last one. Both
    // vectors grow before section_ changes, so peerKey always finds an element at the back.
    config_.peers.emplace_back();
    peerSeen_.emplace_back();
    section_ = Section::Peer;
    return {};
  }
  return refuse("unknown section; only [Interface] and [Peer] are allowed");
}

Status Parser::prefixList(std::string_view value, std::string_view name, bool asNetworks, std::vector<IpPrefix>& into) {
  // An empty AllowedIPs is accepted and gives the peer no networks. interfaceKey refuses an empty
  // Address before it calls this.
  if (value.empty()) return {};
  for (const auto item : splitList(value)) {
    const auto prefix = IpPrefix::parse(item);
    if (!prefix) return refuse(std::string(name) + " holds something other than an IP address with a prefix length");
    into.push_back(asNetworks ? prefix->network() : *prefix);
  }
  return {};
}

Status Parser::interfaceKey(std::string_view key, std::string_view value) {
  auto& interface = config_.interface;
  if (equalsIgnoringCase(key, "PrivateKey")) {
    return once(seenPrivateKey_, "PrivateKey", [&]() -> Status {
      auto parsed = WireGuardKey::fromBase64(value);
      if (!parsed) return refuse("PrivateKey is not the base64 form of a 32-byte key");
      interface.privateKey = *parsed;
      return {};
    });
  }
  if (equalsIgnoringCase(key, "Address")) {
    if (value.empty()) return refuse("Address is empty");
    return prefixList(value, "Address", false, interface.addresses);
  }
  if (equalsIgnoringCase(key, "DNS")) {
    for (const auto item : splitList(value)) {
      if (const auto address = IpAddress::parse(item)) {
        interface.dnsServers.push_back(*address);
      } else if (isHostName(item)) {
        interface.searchDomains.emplace_back(item);
      } else {
        return refuse("DNS holds something other than an IP address or a domain name");
      }
    }
    return {};
  }
  if (equalsIgnoringCase(key, "MTU")) {
    return once(seenMtu_, "MTU", [&]() -> Status {
      // With no MTU line the field stays empty, which checkInterfaceFits takes as nothing to
      // check.
      interface.mtu = parseInteger(value, minMtu, maxMtu);
      if (!interface.mtu) return refuse("MTU is not a whole number from 576 to 9000");
      return {};
    });
  }
  return refuse("unknown key in [Interface]");
}

Status Parser::peerKey(std::string_view key, std::string_view value) {
  auto& peer = config_.peers.back();
  auto& seen = peerSeen_.back();
  if (equalsIgnoringCase(key, "PublicKey")) {
    return once(seen.publicKey, "PublicKey", [&]() -> Status {
      auto parsed = WireGuardKey::fromBase64(value);
      if (!parsed) return refuse("PublicKey is not the base64 form of a 32-byte key");
      peer.publicKey = *parsed;
      return {};
    });
  }
  if (equalsIgnoringCase(key, "PresharedKey")) {
    return once(seen.presharedKey, "PresharedKey", [&]() -> Status {
      peer.presharedKey = WireGuardKey::fromBase64(value);
      if (!peer.presharedKey) return refuse("PresharedKey is not the base64 form of a 32-byte key");
      return {};
    });
  }
  if (equalsIgnoringCase(key, "AllowedIPs")) return prefixList(value, "AllowedIPs", true, peer.allowedIps);
  if (equalsIgnoringCase(key, "Endpoint")) {
    return once(seen.endpoint, "Endpoint", [&]() -> Status {
      auto parsed = Endpoint::parse(value);
      if (!parsed)
        return refuse("Endpoint is not host:port with an IP address or a host name and a port from 1 to 65535");
      peer.endpoint = std::move(*parsed);
      return {};
    });
  }
  if (equalsIgnoringCase(key, "PersistentKeepalive")) {
    return once(seen.keepalive, "PersistentKeepalive", [&]() -> Status {
      // Both "off" and 0 leave the field untouched, yet they count as given, so a second
      // PersistentKeepalive line for the same peer is still refused.
      if (equalsIgnoringCase(value, "off")) return {};
      const auto seconds = parseInteger(value, 0, 65535);
      if (!seconds) return refuse("PersistentKeepalive is not off or a whole number from 0 to 65535");
      if (*seconds > 0) peer.persistentKeepalive = static_cast<std::uint16_t>(*seconds);
      return {};
    });
  }
  return refuse("unknown key in [Peer]");
}

Status Parser::finish() {
  if (!seenInterface_) return fail("the configuration has no [Interface] section");
  if (!seenPrivateKey_) return fail("[Interface] has no PrivateKey");
  if (config_.interface.addresses.empty()) return fail("[Interface] has no Address");
  if (config_.peers.empty()) return fail("the configuration has no [Peer] section");
  std::set<IpPrefix> routed;
  for (std::size_t i = 0; i < config_.peers.size(); ++i) {
    const auto number = "[Peer] number " + std::to_string(i + 1);
    if (!peerSeen_[i].publicKey) return fail(number + " has no PublicKey");
    if (!peerSeen_[i].endpoint) return fail(number + " has no Endpoint");
    // Every earlier peer has already passed the PublicKey check above, so no unset key is
    // compared.
    for (std::size_t j = 0; j < i; ++j) {
      if (config_.peers[j].publicKey == config_.peers[i].publicKey)
        return fail(number + " repeats the PublicKey of an earlier peer");
    }
    // One route per network in the tunnel's table: the second would fail half-way through bring-up.
    for (const auto& network : config_.peers[i].allowedIps) {
      if (!routed.insert(network).second) return fail(number + " holds an AllowedIPs network that is already routed");
    }
  }
  return checkInterfaceFits();
}

// What the system would refuse only after the device exists: an address given twice (IPv6 keys
// addresses without their prefix length), and IPv6 on a link whose MTU is too small for it.
Status Parser::checkInterfaceFits() const {
  const auto& interface = config_.interface;
  std::set<IpAddress> addresses;
  for (const auto& prefix : interface.addresses) {
    // The set holds addresses without their length, so fd00::1/64 and fd00::1/128 count as the
    // same, and the rule applies to IPv4 as well.
    if (!addresses.insert(prefix.address).second) return fail("Address holds the same address twice");
  }
  const auto isV6 = [](const IpPrefix& prefix) { return prefix.address.family == IpFamily::V6; };
  bool carriesV6 = std::ranges::any_of(interface.addresses, isV6);
  // A routed network is enough: with only IPv4 addresses, an AllowedIPs of ::/0 and an MTU of 1200
  // are refused together.
  for (const auto& peer : config_.peers) carriesV6 = carriesV6 || std::ranges::any_of(peer.allowedIps, isV6);
  if (carriesV6 && interface.mtu && *interface.mtu < minIpv6Mtu)
    return fail("an MTU under 1280 cannot carry IPv6, which Address or AllowedIPs name");
  return {};
}

}  // namespace

// A fresh Parser for each call keeps line numbers and the marks for keys already seen from
// carrying over between texts.
Result<WireGuardConfig> parseWireGuardConfig(std::string_view text) { return Parser().run(text); }

}  // namespace keln::tunnel
