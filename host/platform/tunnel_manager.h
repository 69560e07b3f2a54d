#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace keln::host {

// The state of a tunnel connection, with the system's numbering.
enum class ConnectionStatus {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

// Started and not yet down: connecting, connected, reasserting or disconnecting.
constexpr bool isActive(ConnectionStatus status) {
  return status != ConnectionStatus::Invalid && status != ConnectionStatus::Disconnected;
}

enum class ProtocolKind {
  TunnelProvider,  // a packet-tunnel extension provides the tunnel
  Other,           // a VPN protocol the system runs itself
};

// The protocol part of a saved tunnel configuration.
struct TunnelProtocol {
  ProtocolKind kind = ProtocolKind::TunnelProvider;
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
