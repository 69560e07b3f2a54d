#include "dataplane/kill_switch.h"

#include "dataplane/process.h"

namespace keln::tunnel {
namespace {

std::string endpointRules(const std::vector<ResolvedEndpoint>& endpoints, bool outgoing) {
  std::string rules;
  for (const auto& endpoint : endpoints) {
    const std::string family = endpoint.address.family == IpFamily::V4 ? "ip" : "ip6";
    const std::string port = std::to_string(endpoint.port);
    rules += "    " + family + (outgoing ? " daddr " : " saddr ") + endpoint.address.text() + " udp " +
             (outgoing ? "dport " : "sport ") + port + " accept\n";
  }
  return rules;
}

// Creating the table first makes the delete succeed whether or not it existed.
std::string replaceTablePrelude() {
  const std::string table = "inet " + std::string(killSwitchTable);
  return "table " + table + "\ndelete table " + table + "\n";
}

}  // namespace

std::string killSwitchScript(const std::string& interfaceName, const std::vector<ResolvedEndpoint>& endpoints) {
  const std::string quoted = "\"" + interfaceName + "\"";
  return replaceTablePrelude() + "table inet " + std::string(killSwitchTable) +
         " {\n"
         "  chain output {\n"
         "    type filter hook output priority filter; policy drop;\n"
         "    oifname \"lo\" accept\n"
         "    oifname " +
         quoted + " accept\n" + endpointRules(endpoints, true) +
         "    udp sport 68 udp dport 67 accept\n"
         "    udp sport 546 udp dport 547 accept\n"
         "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
         "  }\n"
         "  chain input {\n"
         "    type filter hook input priority filter; policy drop;\n"
         "    iifname \"lo\" accept\n"
         "    iifname " +
         quoted + " accept\n" + endpointRules(endpoints, false) +
         "    udp sport 67 udp dport 68 accept\n"
         "    udp sport 547 udp dport 546 accept\n"
         "    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
         "  }\n"
         "}\n";
}

Status enableKillSwitch(const std::string& interfaceName, const std::vector<ResolvedEndpoint>& endpoints) {
  return runChecked({"nft", "-f", "-"}, killSwitchScript(interfaceName, endpoints));
}

Status disableKillSwitch() { return runChecked({"nft", "-f", "-"}, replaceTablePrelude()); }

}  // namespace keln::tunnel
