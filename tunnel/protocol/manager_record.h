#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace keln {
class JsonWriter;
}

namespace keln::tunnel {

// The protocol of a saved tunnel configuration: what the tunnel provider reads.
struct TunnelProtocolRecord {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  nlohmann::json providerConfiguration = nlohmann::json::object();  // always an object
  bool includeAllNetworks = false;                                  // the kill switch
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;

  bool operator==(const TunnelProtocolRecord&) const = default;
};

// A saved tunnel configuration. `identifier` is given by keln-tunneld when it is first saved.
struct TunnelManagerRecord {
  std::string identifier;  // empty: not saved yet
  std::string localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::optional<TunnelProtocolRecord> protocol;

  bool operator==(const TunnelManagerRecord&) const = default;
};

// Bounds on what a manager may hold, so the saved file stays small whatever a client sends.
inline constexpr std::size_t maxIdentifierBytes = 255;
inline constexpr std::size_t maxTextBytes = 1024;
inline constexpr std::size_t maxProviderConfigurationBytes = 16 * 1024;

void writeManager(JsonWriter& out, const TunnelManagerRecord& manager);
// Exactly the members written by writeManager, each of its type and within its bounds.
Result<TunnelManagerRecord> readManager(const nlohmann::json& value);

// Checks an object's member names: each required one present, nothing else.
Status expectMembers(const nlohmann::json& object, std::string_view what, const std::vector<std::string_view>& required,
                     const std::vector<std::string_view>& optional = {});

}  // namespace keln::tunnel
