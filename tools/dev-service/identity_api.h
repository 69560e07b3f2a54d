#pragma once

#include <string_view>

#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

// Every identity call must carry this Web API key as its "key" query parameter.
inline constexpr std::string_view developmentWebApiKey = "KELN-DEVELOPMENT-WEB-API-KEY-0000000000";
inline constexpr std::string_view googleProviderId = "google.com";

// identity.keln.test: /v1/accounts:signUp, :signInWithPassword, :sendOobCode, :signInWithIdp.
http::Response handleIdentity(World& world, const http::Request& request);
// securetoken.keln.test: /v1/token, the refresh-token exchange.
http::Response handleSecureToken(World& world, const http::Request& request);

}  // namespace keln::dev
