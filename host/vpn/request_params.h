#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keln::host {

// The longest WireGuard configuration a connect accepts, in UTF-8 bytes.
inline constexpr std::size_t maxConfigBytes = 65'535;

// A connect request's parameters, checked.
struct ConnectRequest {
  std::string config;
  std::string location;
  bool killSwitch = true;
  bool autoReconnect = true;
};

// None when the parameters are not a non-empty object, "config" is not a string of at most
// maxConfigBytes, or "location" is not a non-empty string. The flags default to true.
std::optional<ConnectRequest> readConnectRequest(const nlohmann::json& params);

// The Boolean `key` of `params`; true when it is missing or of another type.
bool flagOrTrue(const nlohmann::json& params, std::string_view key);

}  // namespace keln::host
