/*
 * Turns a routing plan into `ip` commands and reads `ip -j` output back as JSON; the state is all
 * in the kernel, none is kept here. raiseLink comes first, since the kernel refuses a route over a
 * link that is down; applyRoutes then fills the plan's table and adds the rules that lead to it.
 * removeRouting finds those rules again because tunnelRule and suppressRule build the same
 * selector for add and del. Setting up stops at the first failed command and leaves what was done,
 * while removal carries on past failures.
 */
#include "tunnel/dataplane/routing.h"

#include <net/if.h>
#include <unistd.h>

#include "tunnel/dataplane/process.h"
#include "tunnel/protocol/strict_json.h"

namespace keln::tunnel {
namespace {

std::string familyFlag(IpFamily family) { return family == IpFamily::V4 ? "-4" : "-6"; }

// Without IPv6 in this system there is nothing to route for it.
bool ipv6Available() { return access("/proc/net/if_inet6", F_OK) == 0; }

// For table 51820 this gives `not fwmark 51820 table 51820` at priority 32101: unmarked packets
// look in that table, marked ones skip the rule and go on to the main table.
std::vector<std::string> tunnelRule(IpFamily family, std::string_view verb, std::uint32_t table) {
  const auto number = std::to_string(table);
  return {"ip",  familyFlag(family), "rule", std::string(verb), "priority", std::to_string(tunnelRulePriority),
          "not", "fwmark",           number, "table",           number};
}

// Looks in the main table but discards a match of prefix length 0. A local link's /24 is used; a
// default route is passed over, and the lookup goes on to the tunnel's rule, one priority later.
std::vector<std::string> suppressRule(IpFamily family, std::string_view verb) {
  return {"ip",
          familyFlag(family),
          "rule",
          std::string(verb),
          "priority",
          std::to_string(suppressRulePriority),
          "table",
          "main",
          "suppress_prefixlength",
          "0"};
}

constexpr std::size_t maxLocalNetworks = 512;

// A route of `ip -j route` that reaches a network directly over a link; none for anything else
// (a gateway, a default route, a special type, the tunnel, a value that does not parse).
std::optional<LocalNetwork> linkNetwork(const nlohmann::json& route, const std::string& tunnelInterface) {
  if (!route.is_object() || route.contains("gateway") || route.contains("via")) return std::nullopt;
  const auto text = [&route](const char* name) {
    const auto found = route.find(name);
    return found != route.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // `ip` leaves the type out for ordinary unicast routes, so a missing one passes; blackhole,
  // unreachable and the like are named and refused.
  if (route.contains("type") && text("type") != "unicast") return std::nullopt;
  const auto device = text("dev");
  if (!isInterfaceName(device) || device == tunnelInterface) return std::nullopt;
  auto prefix = IpPrefix::parse(text("dst"));
  if (!prefix || prefix->isDefaultRoute()) return std::nullopt;
  return LocalNetwork{prefix->network(), device};
}

}  // namespace

Status raiseLink(const RoutingPlan& plan) {
  const auto& name = plan.interfaceName;
  const bool withIpv6 = ipv6Available();
  for (const auto& address : plan.addresses) {
    if (address.address.family == IpFamily::V6 && !withIpv6) continue;
    if (auto ok = runChecked({"ip", familyFlag(address.address.family), "address", "add", address.text(), "dev", name});
        !ok) {
      return ok;
    }
  }
  return runChecked({"ip", "link", "set", "dev", name, "mtu", std::to_string(plan.mtu), "up"});
}

Status applyRoutes(const RoutingPlan& plan) {
  const auto& name = plan.interfaceName;
  const bool withIpv6 = ipv6Available();
  bool routed[2] = {false, false};
  // Index 0 is IPv4, 1 is IPv6. With an IPv4 address alone and routes of both families, the IPv4
  // routes go to the link and the IPv6 ones become unreachable. Both families then count as routed
  // and get their rules, so unmarked IPv6 packets to those networks meet the refusal instead of
  // the main table's default route.
  bool addressed[2] = {false, false};
  for (const auto& address : plan.addresses) addressed[address.address.family == IpFamily::V4 ? 0 : 1] = true;
  const auto table = std::to_string(plan.table);
  for (const auto& route : plan.routes) {
    const auto family = route.address.family;
    if (family == IpFamily::V6 && !withIpv6) continue;
    const auto added =
        addressed[family == IpFamily::V4 ? 0 : 1]
            ? runChecked({"ip", familyFlag(family), "route", "add", route.text(), "dev", name, "table", table})
            : runChecked({"ip", familyFlag(family), "route", "add", "unreachable", route.text(), "table", table,
                          "proto", std::to_string(unreachableRouteProtocol)});
    if (!added) return added;
    routed[family == IpFamily::V4 ? 0 : 1] = true;
  }
  // Rules come after all routes, so no packet is sent to a half-filled table. A family without
  // routes gets no rule and stays with the main table.
  for (const auto family : {IpFamily::V4, IpFamily::V6}) {
    if (!routed[family == IpFamily::V4 ? 0 : 1]) continue;
    if (plan.excludeLocalNetworks) {
      // Added before the tunnel's rule, so local networks are not drawn into the tunnel in
      // between.
      if (auto ok = runChecked(suppressRule(family, "add")); !ok) return ok;
    }
    if (auto ok = runChecked(tunnelRule(family, "add", plan.table)); !ok) return ok;
  }
  return {};
}

void removeRouting(std::uint32_t table, const std::string& interfaceName) {
  const bool linkPresent = if_nametoindex(interfaceName.c_str()) != 0;
  for (const auto family : {IpFamily::V4, IpFamily::V6}) {
    if (family == IpFamily::V6 && !ipv6Available()) continue;
    // A rule added twice by an earlier run is deleted as many times; the count bounds the loop.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // The loop ends at the first deletion that fails: a rule present twice takes three rounds,
      // two that delete and one that finds nothing.
      auto deleted = runProgram(tunnelRule(family, "del", table));
      if (!deleted || deleted->exitCode != 0) break;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto deleted = runProgram(suppressRule(family, "del"));
      if (!deleted || deleted->exitCode != 0) break;
    }
    (void)runProgram({"ip", familyFlag(family), "route", "flush", "table", std::to_string(table), "proto",
                      std::to_string(unreachableRouteProtocol)});
    // Without the link its routes are gone already.
    if (linkPresent) {
      (void)runProgram(
          {"ip", familyFlag(family), "route", "flush", "table", std::to_string(table), "dev", interfaceName});
    }
  }
}

// The mark takes part in the rule lookup: with the tunnel's table number the answer is the path
// outside the tunnel, with another mark it may be the tunnel itself.
std::optional<RoutePath> routeTo(const IpAddress& address, std::uint32_t mark) {
  auto found = runProgram(
      {"ip", "-j", familyFlag(address.family), "route", "get", address.text(), "mark", std::to_string(mark)});
  if (!found || found->exitCode != 0) return std::nullopt;
  auto routes = decodeStrictJson(found->output, 4);
  if (!routes || !routes->is_array() || routes->empty() || !routes->front().is_object()) return std::nullopt;
  const auto& route = routes->front();
  const auto text = [&route](const char* key) {
    const auto value = route.find(key);
    return value != route.end() && value->is_string() ? value->get<std::string>() : std::string();
  };
  return RoutePath{text("dev"), text("prefsrc"), text("gateway")};
}

Result<std::vector<LocalNetwork>> mainTableLinkNetworks(const std::string& tunnelInterface) {
  std::vector<LocalNetwork> networks;
  for (const auto family : {IpFamily::V4, IpFamily::V6}) {
    if (family == IpFamily::V6 && !ipv6Available()) continue;
    auto listed = runProgram({"ip", "-j", familyFlag(family), "route", "show", "table", "main"});
    if (!listed || listed->exitCode != 0) return fail("cannot read the main routing table");
    auto routes = decodeStrictJson(listed->output, 4);
    if (!routes || !routes->is_array()) return fail("cannot read the main routing table");
    for (const auto& route : *routes) {
      if (auto network = linkNetwork(route, tunnelInterface)) networks.push_back(std::move(*network));
      // Counts both families together: the 513th network fails the call, and no shortened list is
      // returned.
      if (networks.size() > maxLocalNetworks) return fail("the main routing table holds too many local networks");
    }
  }
  return networks;
}

}  // namespace keln::tunnel
