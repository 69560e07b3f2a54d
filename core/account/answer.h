#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/http/client.h"

namespace keln {

// What is read of an answer's body; the rest is not.
inline constexpr std::size_t maxAnswerBytes = 2 * 1024 * 1024;

// The answer's JSON object on success (2xx), otherwise an APIError whose code comes from the
// body and whose message comes from FriendlyError. Every successful answer must be an object;
// a body that broke off is an error of its own, whatever the status.
Result<nlohmann::json> decodeResponse(const http::ClientResponse& answer);

// The error of a request that got no answer: the caller's text, and whether the caller's
// context ended (cancelled or out of time) or the network failed.
Error noAnswer(std::string_view text, const Error& cause);

// The user message for an error code (anything after " : " ignored), else for the status.
std::string FriendlyError(std::string_view key, int status);

// A number that may arrive as text ("3600") or as a JSON number; anything else gives 0.
double NumString(const nlohmann::json& object, std::string_view name);

// The moment `seconds` whole seconds after `now` (a fraction is dropped). Lifetimes come from
// the network: below zero or not a number counts as zero ("now", already expired), and huge
// ones are capped at longestLifetime so the sum cannot overflow.
Time expiryAfter(double seconds, Time now = Time::now());

// The longest lifetime expiryAfter grants.
inline constexpr std::chrono::seconds longestLifetime = std::chrono::days(3650);

}  // namespace keln
