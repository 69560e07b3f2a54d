#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace keln {

// Compact JSON in the form our peers expect: members in the order written (maps sorted),
// <, >, &, U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD, numbers in shortest form.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsignedInteger(std::uint64_t value);
  JsonWriter& number(double value);
  // A decoded JSON value; object members come sorted by name.
  JsonWriter& value(const nlohmann::json& value);
  // Text that is already JSON, written unchanged.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> needsComma_;  // one entry per open object or array
  bool afterKey_ = false;
};

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);
// Appends the shortest text that reads back as `value`; integral values carry no fraction,
// and magnitudes from 1e21 (or below 1e-6) use exponent form.
void appendJsonNumber(std::string& out, double value);

// The compact JSON text of a decoded value.
std::string toJson(const nlohmann::json& value);

}  // namespace keln
