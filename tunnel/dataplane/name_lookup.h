#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"

namespace keln::tunnel {

// An endpoint's name looked up by the helper itself, in datagrams carrying the device's firewall
// mark: they take the physical path whatever the tunnel's routes say, and the kill switch lets
// exactly these through to the system's own resolvers. So a name resolves while the block holds
// (a start, a heal) and never through a tunnel that is not there yet or no longer works.
struct NameLookup {
  std::vector<IpAddress> servers;  // tried in order
  std::uint32_t mark = 0;
  std::chrono::milliseconds perServer{1500};
};

// The first IPv4 address of `name` (the first IPv6 one when it has none).
Result<IpAddress> lookUp(const NameLookup& lookup, const std::string& name);

// The wire format, kept apart for tests: a recursive query for `name`'s records of `type`
// (1: A, 28: AAAA) with this id, and the addresses of that type an answer to it holds.
Result<std::string> dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type);
Result<std::vector<IpAddress>> dnsAnswerAddresses(std::string_view answer, std::uint16_t id, std::uint16_t type);

}  // namespace keln::tunnel
