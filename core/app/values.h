#pragma once

// Defensive readers of decoded backend and identity answers: whatever shape an answer has,
// reading it never fails, and what was not of the expected type reads as empty.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/writer.h"

namespace keln {

using Json = nlohmann::json;
// An action's parameters: always an object.
using Params = Json;

// The member `name` of `object`; null when it is missing or `object` is not an object.
const Json& member(const Json& object, std::string_view name);

// The value if it is a string, else the empty string.
std::string stringOf(const Json& value);
// The value if it is a number, else 0.
double numberOf(const Json& value);
// The value if it is an array, else an empty one.
Json arrayOf(const Json& value);
// The value if it is an object, else an empty one.
Json objectOf(const Json& value);

// A new object with those of `names` whose value in `source` is null, a string, a number or
// a boolean, copied as they were; objects, arrays and missing members are left out.
Json fields(const Json& source, std::initializer_list<std::string_view> names);

}  // namespace keln
