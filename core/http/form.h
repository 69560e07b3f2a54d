#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace keln {

struct FormField {
  std::string_view name;
  std::string_view value;
};

using FormFields = std::map<std::string, std::string, std::less<>>;

// The application/x-www-form-urlencoded text of the fields, in the order given: letters,
// digits and "-_.~" stay, a space becomes "+", every other byte "%XX" in upper case.
std::string formEncode(std::initializer_list<FormField> fields);

// The fields of a query string or an application/x-www-form-urlencoded body, the first value
// of each name ("+" is a space). A broken escape, or ";" as a separator, gives nothing.
std::optional<FormFields> parseForm(std::string_view text);

// The field's value, or "" when it is missing.
std::string_view fieldOf(const FormFields& fields, std::string_view name);

}  // namespace keln
