#pragma once

#include <cstddef>

#include "core/bridge/records.h"

namespace keln::host {

// The longest WireGuard configuration a connect accepts, in UTF-8 bytes.
inline constexpr std::size_t maxConfigBytes = 65'535;

// A connect the VPN takes on: a configuration of at most maxConfigBytes, and a location.
inline bool withinLimits(const bridge::ConnectParams& params) {
  return params.config.size() <= maxConfigBytes && !params.location.empty();
}

}  // namespace keln::host
