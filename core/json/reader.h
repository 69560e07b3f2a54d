#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keln {

// Deeper nesting than any real message needs; deeper input is malformed, so nothing recursive
// that works on a decoded value can run out of stack.
inline constexpr std::size_t maxJsonDepth = 512;

struct JsonReading {
  // Only the first value counts; whatever follows it is ignored.
  bool firstValueOnly = false;
  // Integers too long for 64 bits keep every digit instead of becoming the nearest double, so a
  // copy of an answer carries the same values; JsonWriter writes them back digit for digit.
  bool keepBigIntegers = true;
};

// Decodes one JSON document from outside (the host, the page, the backend, the identity service,
// the website), as the peers that wrote these formats read them: text that is not valid UTF-8
// has each bad byte read as U+FFFD, and so has a lone surrogate escape. Nesting deeper than
// maxJsonDepth, a NUL byte in a whole document, and anything else malformed give nothing.
std::optional<nlohmann::json> decodeJson(std::string_view text, JsonReading reading = {});

// `text` with each byte that starts no valid UTF-8 sequence, and each \u escape of a lone
// surrogate inside a string, replaced by U+FFFD; nothing when it needs no change.
std::optional<std::string> repairedJsonText(std::string_view text);

// A number that decodeJson kept as its digits.
bool isBigInteger(const nlohmann::json& value);
// Its digits, with the sign; empty for anything else.
std::string_view bigIntegerDigits(const nlohmann::json& value);

// A JSON number (big integers included) as a double; anything else gives 0.
double numberValue(const nlohmann::json& value);

// The string member `name` of an object; empty when it is missing or not a string.
std::string stringMember(const nlohmann::json& object, std::string_view name);

}  // namespace keln
