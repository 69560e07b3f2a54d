#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/time.h"

namespace keln {

// Reads members of a decoded object into typed fields already holding their defaults, the way
// the persisted record is read: a missing member keeps the field, null keeps a scalar and
// empties a list, and a member of another type spoils the whole read. Unknown members are
// never looked at.
class StrictFields {
 public:
  // `object` must be a JSON object and outlive the reader.
  explicit StrictFields(const nlohmann::json& object) : object_(object) {}

  StrictFields& string(std::string_view name, std::string& field);
  StrictFields& boolean(std::string_view name, bool& field);
  // null means no choice.
  StrictFields& optionalBoolean(std::string_view name, std::optional<bool>& field);
  // null elements read as empty strings.
  StrictFields& strings(std::string_view name, std::vector<std::string>& field);
  // An RFC 3339 text.
  StrictFields& time(std::string_view name, Time& field);
  // The member as an object to read further, or nothing when it is missing or null (or of
  // another type, which spoils the read).
  const nlohmann::json* object(std::string_view name);

  // False once any member had the wrong type.
  bool ok() const { return ok_; }

 private:
  // The member, or nothing when it is missing or null.
  const nlohmann::json* present(std::string_view name) const;
  bool check(bool typeMatches);

  const nlohmann::json& object_;
  bool ok_ = true;
};

}  // namespace keln
