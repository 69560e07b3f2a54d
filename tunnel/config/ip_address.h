#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keln::tunnel {

enum class IpFamily { V4, V6 };

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  int bitLength() const { return family == IpFamily::V4 ? 32 : 128; }
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An address with a prefix length, such as 10.0.0.2/32 or ::/0.
struct IpPrefix {
  IpAddress address;
  int length = 0;

  // "address/length"; without "/length" the whole address (32 or 128 bits) is meant.
  static std::optional<IpPrefix> parse(std::string_view text);
  // The same prefix with the bits after `length` cleared.
  IpPrefix network() const;
  bool isDefaultRoute() const { return length == 0; }
  std::string text() const;
  friend auto operator<=>(const IpPrefix&, const IpPrefix&) = default;
};

// Where a peer listens: an address literal or a host name, and a port.
struct Endpoint {
  std::string host;  // address literal without brackets, or a host name
  std::uint16_t port = 0;

  // "1.2.3.4:51820", "[2001:db8::1]:51820" or "vpn.example.net:51820".
  static std::optional<Endpoint> parse(std::string_view text);
  std::optional<IpAddress> literal() const { return IpAddress::parse(host); }
};

// An endpoint whose host is a resolved address.
struct ResolvedEndpoint {
  IpAddress address;
  std::uint16_t port = 0;

  // The form of the WireGuard configuration protocol: "1.2.3.4:51820" or "[::1]:51820".
  std::string text() const;
  friend bool operator==(const ResolvedEndpoint&, const ResolvedEndpoint&) = default;
};

// A DNS host name: dot-separated labels of letters, digits and inner hyphens, at most 253 bytes.
bool isHostName(std::string_view text);

// A name the kernel accepts for a network interface: 1 to 15 of [A-Za-z0-9_.-], not "." or "..".
bool isInterfaceName(std::string_view name);

}  // namespace keln::tunnel
