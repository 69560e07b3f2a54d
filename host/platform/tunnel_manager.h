#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace keln::host {

// The state of a tunnel connection, with the system's numbering.
enum class ConnectionStatus {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// Started and not yet down: connecting, connected, reasserting or disconnecting.
constexpr bool isActive(ConnectionStatus status) {
  return status != ConnectionStatus::invalid && status != ConnectionStatus::disconnected;
}

enum class ProtocolKind {
  tunnelProvider,  // a packet-tunnel extension provides the tunnel
  other,           // a VPN protocol the system runs itself
};

// The protocol part of a saved tunnel configuration.
struct TunnelProtocol {
  ProtocolKind kind = ProtocolKind::tunnelProvider;
  std::optional<std::string> providerBundleIdentifier;  // tunnel providers only
  std::string serverAddress;
  // What the extension reads: an object of plain values. Tunnel providers only.
  nlohmann::json providerConfiguration = nlohmann::json::object();
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;

  friend bool operator==(const TunnelProtocol&, const TunnelProtocol&) = default;
};

// One saved tunnel configuration of this application, as a plain value. `identifier` names the
// saved configuration it was read from or saved as; empty for one never saved.
struct TunnelManager {
  std::string identifier;
  std::optional<TunnelProtocol> protocolConfiguration;
  std::string localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;

  friend bool operator==(const TunnelManager&, const TunnelManager&) = default;
};

}  // namespace keln::host
