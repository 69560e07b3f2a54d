/*
 * Builds the extension's protocol settings, writes them into a manager and reads them back from a
 * saved one. The readers depend on where the builder puts things, so both sides must change
 * together. Nothing here loads or saves; that is left to the caller.
 */
#include "host/vpn/tunnel_configuration.h"

namespace keln::host {
namespace {

// The pointer leads into `manager` and must not outlive it. Only the kind is checked here, not
// whose provider it is.
const TunnelProtocol* providerProtocol(const std::optional<TunnelManager>& manager) {
  if (!manager || !manager->protocolConfiguration) return nullptr;
  const auto& protocol = *manager->protocolConfiguration;
  return protocol.kind == ProtocolKind::TunnelProvider ? &protocol : nullptr;
}

}  // namespace

TunnelProtocol extensionProtocol(std::string_view location, bool killSwitch) {
  TunnelProtocol protocol;
  protocol.kind = ProtocolKind::TunnelProvider;
  protocol.providerBundleIdentifier = std::string(extensionIdentifier);
  protocol.serverAddress = std::string(tunnelServerAddress);
  protocol.providerConfiguration = nlohmann::json::object();
  // savedLocation looks for this same key.
  protocol.providerConfiguration["location"] = std::string(location);
  protocol.providerConfiguration["format"] = 1;
  protocol.includeAllNetworks = killSwitch;
  protocol.excludeLocalNetworks = false;
  protocol.enforceRoutes = true;
  return protocol;
}

void configure(TunnelManager& manager, TunnelProtocol protocol) {
  // The whole protocol is replaced, so no setting of an earlier one carries over.
  manager.protocolConfiguration = std::move(protocol);
  manager.localizedDescription = std::string(tunnelDescription);
  manager.enabled = true;
  manager.onDemandEnabled = false;
}

// Returns a copy, so the result stays usable after `managers` is gone.
std::optional<TunnelManager> findExtensionManager(const std::vector<TunnelManager>& managers) {
  for (const auto& manager : managers) {
    const auto& protocol = manager.protocolConfiguration;
    // Both tests are needed, since another application's provider has the same kind.
    if (protocol && protocol->kind == ProtocolKind::TunnelProvider &&
        protocol->providerBundleIdentifier == extensionIdentifier) {
      return manager;
    }
  }
  return std::nullopt;
}

bool savedKillSwitch(const std::optional<TunnelManager>& manager) {
  const auto* protocol = providerProtocol(manager);
  return protocol && protocol->includeAllNetworks;
}

std::string savedLocation(const std::optional<TunnelManager>& manager) {
  const auto* protocol = providerProtocol(manager);
  if (!protocol || !protocol->providerConfiguration.is_object()) return "";
  const auto location = protocol->providerConfiguration.find("location");
  // A location of another type counts as unset, because get<std::string>() would throw on it.
  if (location == protocol->providerConfiguration.end() || !location->is_string()) return "";
  return location->get<std::string>();
}

}  // namespace keln::host
