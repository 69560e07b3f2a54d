/*
 * Parses and prints the addresses, prefixes, endpoints and names that a tunnel configuration uses.
 * Parsing is strict and returns an empty optional on bad input, without saying why. The larger
 * forms build on the smaller: a prefix and an endpoint both go through IpAddress::parse and
 * parseDecimal, and an endpoint falls back to isHostName. Nothing here resolves names.
 */
#include "tunnel/config/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace keln::tunnel {
namespace {

// The five-character limit fits the largest maximum in use, 65535, and keeps the value well inside
// an int. A leading zero is refused, so "8" passes and "08" does not, and the whole text must be
// consumed.
std::optional<int> parseDecimal(std::string_view text, int max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > max) return std::nullopt;
  return value;
}

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; anything this long is not an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = IpFamily::V6;
  // A successful IPv6 parse fills all 16 bytes. For IPv4 the last 12 stay zero, which the
  // defaulted comparison relies on, as it compares the whole array.
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == IpFamily::V4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return IpPrefix{*address, address->bitLength()};
  // The family sets the upper bound: /33 is refused after an IPv4 address and accepted after an
  // IPv6 one.
  const auto length = parseDecimal(text.substr(slash + 1), address->bitLength());
  if (!length) return std::nullopt;
  return IpPrefix{*address, *length};
}

IpPrefix IpPrefix::network() const {
  IpPrefix masked = *this;
  for (int bit = length; bit < address.bitLength(); ++bit) {
    masked.address.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return masked;
}

std::string IpPrefix::text() const { return address.text() + "/" + std::to_string(length); }

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    const auto literal = IpAddress::parse(host);
    if (!literal || literal->family != IpFamily::V6) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    // The colon stays in rest so that both branches share the check below, which also refuses
    // "[::1]" without a port and "[::1]80".
    rest = text.substr(colon);
    // A bare IPv6 literal would be ambiguous about its port: it must be bracketed.
    const auto literal = IpAddress::parse(host);
    if (literal ? literal->family != IpFamily::V4 : !isHostName(host)) return std::nullopt;
  }
  if (!rest.starts_with(':')) return std::nullopt;
  const auto port = parseDecimal(rest.substr(1), 65535);
  if (!port || *port == 0) return std::nullopt;
  return Endpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::string ResolvedEndpoint::text() const {
  const auto host = address.family == IpFamily::V6 ? "[" + address.text() + "]" : address.text();
  return host + ":" + std::to_string(port);
}

bool isHostName(std::string_view text) {
  // One trailing dot, the mark of a fully qualified name, is allowed: "example.net." passes, but
  // "example.net.." leaves an empty label and fails.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  while (true) {
    const auto dot = text.find('.');
    const auto label = text.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!isLabelCharacter(c)) return false;
    }
    if (dot == std::string_view::npos) {
      // An all-digit last label would read as a numeric address to a resolver.
      return label.find_first_not_of("0123456789") != std::string_view::npos;
    }
    text.remove_prefix(dot + 1);
  }
}

bool isInterfaceName(std::string_view name) {
  // Linux keeps interface names in 16 bytes including the terminator, and uses them as directory
  // names in sysfs, where "." and ".." are taken.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

}  // namespace keln::tunnel
