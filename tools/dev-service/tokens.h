#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace keln::dev {

// A token shaped like a signed JSON web token (header, claims, signature): clients may read
// the claims, and the service recognises its tokens by their hash alone, so the random
// signature only makes each one unique.
Result<std::string> makeSignedToken(const nlohmann::json& claims);

// An opaque refresh token.
Result<std::string> makeRefreshToken();

// A random identifier of `bytes` bytes, base64url, for user ids and out-of-band codes.
Result<std::string> makeIdentifier(std::size_t bytes);

}  // namespace keln::dev
