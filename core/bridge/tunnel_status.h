#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace keln {

// The tunnel as the host reports it.
struct TunnelStatus {
  bool Installed = false;
  bool Running = false;
  std::uint64_t RX = 0;
  std::uint64_t TX = 0;
  Time Handshake;  // zero: no handshake yet
  Time Started;
  std::string Location;
  bool KillSwitch = false;
  std::string Error;  // written only when not empty

  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// Decodes the host's answer: null or an object; members typed strictly, null leaving the
// default; date-times as RFC 3339 text.
Result<TunnelStatus> decodeTunnelStatus(const std::optional<nlohmann::json>& result);

void writeTunnelStatus(JsonWriter& out, const TunnelStatus& status);

}  // namespace keln
