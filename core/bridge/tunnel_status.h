#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/interfaces/tunnel_status.h"

namespace keln {

// Decodes the host's answer: null or an object; members typed strictly, null leaving the
// default; date-times as RFC 3339 text.
Result<TunnelStatus> decodeTunnelStatus(const std::optional<nlohmann::json>& result);

}  // namespace keln
