#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace keln::tunnel {

// Decodes one JSON document from a peer strictly: a member name twice in one object, nesting
// deeper than `maxDepth`, trailing bytes, comments, a byte-order mark or a NUL byte are refused,
// so a crafted line can neither hide a second value nor exhaust the stack.
Result<nlohmann::json> decodeStrictJson(std::string_view text, int maxDepth = 16);

}  // namespace keln::tunnel
