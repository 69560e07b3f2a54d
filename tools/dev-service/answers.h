#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

// Answers in the shapes each outside system uses.

http::Response jsonAnswer(int status, const nlohmann::json& body);
// The backend's error shape: {"code","message"}.
http::Response backendError(const BackendFailure& failure);
// The identity service's: {"error":{"code","message","errors":[{"message","domain","reason"}]}}.
http::Response identityError(const IdentityFailure& failure);
// The token endpoint's: {"error":{"code","message","status"}}.
http::Response secureTokenError(const IdentityFailure& failure);
// The control API's: {"error": text}, status 400.
http::Response controlError(std::string_view text);
// "404 page not found", as the website's server words it.
http::Response notFound();

}  // namespace keln::dev
