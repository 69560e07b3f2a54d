#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/tunnel_manager.h"

namespace keln::host {

// The bundle identifier of the packet-tunnel extension, as system extension and as the provider
// of the saved configuration.
inline constexpr std::string_view extensionIdentifier = "com.dravik.Keln.macOS.NetworkExtension";
inline constexpr std::string_view tunnelServerAddress = "Keln WireGuard";
inline constexpr std::string_view tunnelDescription = "Keln Desktop";

// The protocol the extension reads: the location, format 1, the kill switch as
// include-all-networks, local networks not excluded, routes enforced.
TunnelProtocol extensionProtocol(std::string_view location, bool killSwitch);

// Writes `protocol` into `manager`, enabled, with on demand off (the host reconnects itself).
void configure(TunnelManager& manager, TunnelProtocol protocol);

// The first configuration, in the given order, whose provider is our extension.
std::optional<TunnelManager> findExtensionManager(const std::vector<TunnelManager>& managers);

// What the saved configuration says, as status reports it: false and "" unless it is a
// tunnel-provider configuration that says otherwise.
bool savedKillSwitch(const std::optional<TunnelManager>& manager);
std::string savedLocation(const std::optional<TunnelManager>& manager);

}  // namespace keln::host
