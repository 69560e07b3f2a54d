#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"
#include "tunnel/config/wireguard_key.h"

namespace keln::tunnel {

struct InterfaceSection {
  WireGuardKey privateKey;
  std::vector<IpPrefix> addresses;  // at least one
  std::vector<IpAddress> dnsServers;
  std::vector<std::string> searchDomains;  // names in the DNS list
  std::optional<int> mtu;
};

struct PeerSection {
  WireGuardKey publicKey;
  std::optional<WireGuardKey> presharedKey;
  std::vector<IpPrefix> allowedIps;  // networks: host bits cleared
  Endpoint endpoint;
  std::optional<std::uint16_t> persistentKeepalive;  // seconds; none: off
};

// A tunnel configuration as the service issues it: one interface and its peers.
struct WireGuardConfig {
  InterfaceSection interface;
  std::vector<PeerSection> peers;  // at least one
};

inline constexpr std::size_t maxConfigBytes = 65535;
inline constexpr int minMtu = 576;
inline constexpr int maxMtu = 9000;
inline constexpr int minIpv6Mtu = 1280;

// Parses the text strictly: only the keys above, each value checked. The configuration comes
// from outside, so every other key is refused, hook scripts above all. Error texts name the
// line and the key, never a value, since values may be secret.
Result<WireGuardConfig> parseWireGuardConfig(std::string_view text);

}  // namespace keln::tunnel
