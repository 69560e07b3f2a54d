/*
 * Fills typed fields from one JSON object through chained calls, gathering type errors in one flag
 * instead of stopping at the first. A scalar is assigned only after its type passes check, so a
 * mismatch leaves it unchanged. The chain itself reports nothing, so callers must finish by asking
 * ok().
 */
#include "core/account/strict_fields.h"

namespace keln {

const nlohmann::json* StrictFields::present(std::string_view name) const {
  const auto member = object_.find(name);
  if (member == object_.end() || member->is_null()) return nullptr;
  return &*member;
}

bool StrictFields::check(bool typeMatches) {
  // The flag only ever goes from true to false, so a later match cannot hide an earlier mismatch.
  if (!typeMatches) ok_ = false;
  return typeMatches;
}

StrictFields& StrictFields::string(std::string_view name, std::string& field) {
  if (const auto* member = present(name); member && check(member->is_string())) field = member->get<std::string>();
  return *this;
}

StrictFields& StrictFields::boolean(std::string_view name, bool& field) {
  if (const auto* member = present(name); member && check(member->is_boolean())) field = member->get<bool>();
  return *this;
}

StrictFields& StrictFields::optionalBoolean(std::string_view name, std::optional<bool>& field) {
  // Looked up directly because present() would merge null, which clears the choice, with a missing
  // member, which keeps it.
  const auto member = object_.find(name);
  if (member == object_.end()) return *this;
  if (member->is_null()) {
    field.reset();
  } else if (check(member->is_boolean())) {
    field = member->get<bool>();
  }
  return *this;
}

StrictFields& StrictFields::strings(std::string_view name, std::vector<std::string>& field) {
  const auto member = object_.find(name);
  if (member == object_.end()) return *this;
  if (member->is_null()) {
    field.clear();
    return *this;
  }
  if (!check(member->is_array())) return *this;
  // An element of a wrong type is dropped but the rest still replace the field: ["a", null, 3]
  // stores "a" and "" and makes ok() false.
  std::vector<std::string> values;
  for (const auto& element : *member) {
    if (element.is_null()) {
      values.emplace_back();
    } else if (check(element.is_string())) {
      values.push_back(element.get<std::string>());
    }
  }
  field = std::move(values);
  return *this;
}

StrictFields& StrictFields::time(std::string_view name, Time& field) {
  const auto* member = present(name);
  if (!member || !check(member->is_string())) return *this;
  auto parsed = parseRfc3339(member->get_ref<const std::string&>());
  // A string that is no valid time counts as a wrong type and leaves the field alone.
  if (check(parsed.has_value())) field = *parsed;
  return *this;
}

// The pointer refers into the document being read, so it is valid only while that document lives
// unchanged.
const nlohmann::json* StrictFields::object(std::string_view name) {
  const auto* member = present(name);
  return member && check(member->is_object()) ? member : nullptr;
}

}  // namespace keln
