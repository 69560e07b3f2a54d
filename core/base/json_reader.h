#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keln {

// Decodes one JSON document from outside (the backend, the identity service, the website).
// Integers too long for 64 bits keep every digit instead of becoming the nearest double, so a
// copy of the answer carries the same values; JsonWriter writes them back digit for digit.
std::optional<nlohmann::json> decodeJson(std::string_view text);

// A number that decodeJson kept as its digits.
bool isBigInteger(const nlohmann::json& value);
// Its digits, with the sign; empty for anything else.
std::string_view bigIntegerDigits(const nlohmann::json& value);

}  // namespace keln
