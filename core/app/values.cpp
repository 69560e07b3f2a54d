/*
 * Reads JSON of unknown shape by testing the type before each access and giving an empty value on
 * a mismatch, so lookups can be chained without checks between them.
 */
#include "core/app/values.h"

#include <cstdlib>
#include <string>

#include "core/json/reader.h"

namespace keln {

const Json& member(const Json& object, std::string_view name) {
  // Static, so the returned reference stays valid; a found member's reference lasts only as long
  // as the object.
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(name);
  return found == object.end() ? none : *found;
}

std::string stringOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

double numberOf(const Json& value) { return numberValue(value); }

Json arrayOf(const Json& value) { return value.is_array() ? value : Json::array(); }

Json objectOf(const Json& value) { return value.is_object() ? value : Json::object(); }

Json fields(const Json& source, std::initializer_list<std::string_view> names) {
  Json copy = Json::object();
  if (!source.is_object()) return copy;
  for (const auto name : names) {
    const auto found = source.find(name);
    if (found == source.end()) continue;
    // The library counts binary values as primitive, so they are excluded unless isBigInteger
    // accepts them.
    if (found->is_primitive() && (!found->is_binary() || isBigInteger(*found))) copy[std::string(name)] = *found;
  }
  return copy;
}

}  // namespace keln
