#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/ip_address.h"

namespace keln::tunnel {

// While the tunnel is wanted, an nftables table lets out only what leaves through the tunnel
// interface, what goes to the peers' endpoints and loopback (plus address configuration and
// neighbour discovery, without which the link itself fails). It survives the tunnel dropping.
inline constexpr std::string_view killSwitchTable = "keln_tunneld";

// The nft script, built only from checked values: the interface name was validated at start,
// the endpoints are parsed addresses.
std::string killSwitchScript(const std::string& interfaceName, const std::vector<ResolvedEndpoint>& endpoints);

// Replaces the table in one transaction, so there is no moment without it.
Status enableKillSwitch(const std::string& interfaceName, const std::vector<ResolvedEndpoint>& endpoints);
// Removes the table if present.
Status disableKillSwitch();

}  // namespace keln::tunnel
