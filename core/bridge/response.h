#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace keln::bridge {

// One answer line from the host.
struct Response {
  std::uint64_t ID = 0;
  std::optional<nlohmann::json> Result;  // absent is not the same as null
  std::string Error;
};

// Strict decoding: a JSON object whose `id` is a non-negative 64-bit integer (or null) and whose
// `error` is a string or null; other members are ignored. The literal null is an answer with
// identifier 0. Anything else is refused.
keln::Result<Response> decodeResponse(std::string_view line);

}  // namespace keln::bridge
