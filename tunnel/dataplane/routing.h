#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"

namespace keln::tunnel {

// Full-tunnel routing the usual way: the tunnel's routes live in a table of their own, looked
// up by every packet that does not carry the device's firewall mark. The device marks its own
// packets to the endpoint, so they take the main table and never loop into the tunnel.
struct RoutingPlan {
  std::string interfaceName;
  std::vector<IpPrefix> addresses;
  int mtu = 1420;
  std::vector<IpPrefix> routes;  // the peers' allowed IPs
  std::uint32_t table = 0;       // also the firewall mark
  // When set, routes of the main table more specific than a default route win (local networks
  // stay outside the tunnel); otherwise everything the tunnel routes goes through it.
  bool excludeLocalNetworks = false;
};

// A network one of the system's links reaches directly, outside the tunnel.
struct LocalNetwork {
  IpPrefix prefix;
  std::string interfaceName;
};

// Through `ip` with argument vectors, in two steps, so that the device may greet its peers
// between them: the interface's addresses and MTU, and the link up; then the routes and rules
// that send traffic into it. A family the tunnel has no address of cannot use it: its routes are
// refused at once (unreachable) instead of sending packets no peer accepts, or letting them go
// around the tunnel.
Status raiseLink(const RoutingPlan& plan);
Status applyRoutes(const RoutingPlan& plan);
// Removes what applyRoutes made: its rules (by priority and selector) and the table's routes
// through the interface. The table may hold another tool's routes too; they stay. What does not
// exist is not an error.
void removeRouting(std::uint32_t table, const std::string& interfaceName);

// The networks the main table reaches directly over a link (routes without a gateway), other
// than through `tunnelInterface`.
Result<std::vector<LocalNetwork>> mainTableLinkNetworks(const std::string& tunnelInterface);

// How packets reach an address: the link, the source address and the gateway (empty: none).
struct RoutePath {
  std::string device, source, gateway;
  friend bool operator==(const RoutePath&, const RoutePath&) = default;
};
// The path of packets with this firewall mark to `address` now; none when no route reaches it.
std::optional<RoutePath> routeTo(const IpAddress& address, std::uint32_t mark);

// Rule priorities: just before the main table's lookup.
inline constexpr int suppressRulePriority = 32100;
inline constexpr int tunnelRulePriority = 32101;
// The routing protocol number that marks the unreachable routes as the helper's.
inline constexpr int unreachableRouteProtocol = 75;

}  // namespace keln::tunnel
