#pragma once

#include <nlohmann/json.hpp>
#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

// api.keln.test: the account, location, quota, billing, session, profile, configuration and
// diagnostics calls, each checked for its bearer token and device headers.
http::Response handleBackend(World& world, const http::Request& request);

// The location list, recommended first, then by region.
nlohmann::json locationsAnswer();

}  // namespace keln::dev
