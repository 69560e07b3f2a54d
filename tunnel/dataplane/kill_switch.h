#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"
#include "tunnel/dataplane/routing.h"

namespace keln::tunnel {

// While the tunnel is wanted, an nftables table lets out only what leaves through the tunnel
// interface, the device's own packets to the peers' endpoints and loopback (plus address
// configuration and neighbour discovery on the link, without which the link itself fails), and
// forwards only through the tunnel. It survives the tunnel dropping, and a helper that was killed.
inline constexpr std::string_view killSwitchTable = "keln_tunneld";

// Everything in the script comes from checked values: interface names are validated, addresses
// are parsed ones.
struct KillSwitchPlan {
  std::string interfaceName;  // the tunnel's
  std::uint32_t deviceMark = 0;
  std::vector<ResolvedEndpoint> endpoints;
  std::vector<LocalNetwork> localNetworks;  // let through, while local networks bypass the tunnel
  // The system's resolvers, reached on port 53 only by the helper's own marked lookups of the
  // endpoints' names (see NameLookup).
  std::vector<IpAddress> resolvers;
};

std::string killSwitchScript(const KillSwitchPlan& plan);

// Replaces the table in one transaction, so there is no moment without it.
Status enableKillSwitch(const KillSwitchPlan& plan);
// Removes the table if present.
Status disableKillSwitch();
// Whether the table is in place, for one left by an earlier run.
bool killSwitchPresent();

}  // namespace keln::tunnel
