#include "tunnel/dataplane/kill_switch.h"

#include "tunnel/dataplane/process.h"

namespace keln::tunnel {
namespace {

std::string familyOf(IpFamily family) { return family == IpFamily::V4 ? "ip" : "ip6"; }
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string chainHeader(const std::string& name, const std::string& hook) {
  return "  chain " + name + " {\n    type filter hook " + hook + " priority filter; policy drop;\n";
}

// Only the device marks its packets; any other program sending to an endpoint stays blocked.
std::string endpointRules(const KillSwitchPlan& plan, bool outgoing) {
  std::string rules;
  for (const auto& endpoint : plan.endpoints) {
    const auto family = familyOf(endpoint.address.family);
    const auto port = std::to_string(endpoint.port);
    rules += outgoing ? "    meta mark " + std::to_string(plan.deviceMark) + " " + family + " daddr " +
                            endpoint.address.text() + " udp dport " + port + " accept\n"
                      : "    " + family + " saddr " + endpoint.address.text() + " udp sport " + port + " accept\n";
  }
  for (const auto& resolver : plan.resolvers) {
    const auto family = familyOf(resolver.family);
    rules += outgoing ? "    meta mark " + std::to_string(plan.deviceMark) + " " + family + " daddr " +
                            resolver.text() + " udp dport 53 accept\n"
                      : "    " + family + " saddr " + resolver.text() + " udp sport 53 accept\n";
  }
  return rules;
}

// Towards (or, coming in, from) a local network, on the link that reaches it.
std::string localNetworkRules(const KillSwitchPlan& plan, bool outgoing) {
  std::string rules;
  for (const auto& network : plan.localNetworks) {
    rules += std::string("    ") + (outgoing ? "oifname " : "iifname ") + quoted(network.interfaceName) + " " +
             familyOf(network.prefix.address.family) + (outgoing ? " daddr " : " saddr ") + network.prefix.text() +
             " accept\n";
  }
  return rules;
}

// Address configuration and neighbour discovery, limited to the link: DHCPv4 only broadcast
// (a client that renews by unicast is refused and rebinds by broadcast), DHCPv6 only to its
// link-scope group, neighbour discovery only link-scope with the hop limit that keeps it there.
constexpr std::string_view linkConfigurationOut =
    "    ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n"
    "    ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept\n"
    "    ip6 daddr { fe80::/10, ff02::/16 } ip6 hoplimit 255 "
    "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
constexpr std::string_view linkConfigurationIn =
    "    udp sport 67 udp dport 68 accept\n"
    "    udp sport 547 udp dport 546 accept\n"
    "    ip6 hoplimit 255 icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n";

// Creating the table first makes the delete succeed whether or not it existed.
std::string replaceTablePrelude() {
  const std::string table = "inet " + std::string(killSwitchTable);
  return "table " + table + "\ndelete table " + table + "\n";
}

}  // namespace

std::string killSwitchScript(const KillSwitchPlan& plan) {
  const auto tunnel = quoted(plan.interfaceName);
  const std::string output = chainHeader("output", "output") + "    oifname \"lo\" accept\n    oifname " + tunnel +
                             " accept\n" + endpointRules(plan, true) + localNetworkRules(plan, true) +
                             std::string(linkConfigurationOut) + "  }\n";
  const std::string input = chainHeader("input", "input") + "    iifname \"lo\" accept\n    iifname " + tunnel +
                            " accept\n" + endpointRules(plan, false) + localNetworkRules(plan, false) +
                            std::string(linkConfigurationIn) + "  }\n";
  // Containers and virtual machines routed through this system leave only through the tunnel.
  const std::string forward = chainHeader("forward", "forward") + "    oifname " + tunnel + " accept\n    iifname " +
                              tunnel + " ct state established,related accept\n" + localNetworkRules(plan, true) +
                              "  }\n";
  return replaceTablePrelude() + "table inet " + std::string(killSwitchTable) + " {\n" + output + input + forward +
         "}\n";
}

Status enableKillSwitch(const KillSwitchPlan& plan) { return runChecked({"nft", "-f", "-"}, killSwitchScript(plan)); }

Status disableKillSwitch() { return runChecked({"nft", "-f", "-"}, replaceTablePrelude()); }

bool killSwitchPresent() {
  auto listed = runProgram({"nft", "list", "table", "inet", std::string(killSwitchTable)});
  return listed && listed->exitCode == 0;
}

}  // namespace keln::tunnel
