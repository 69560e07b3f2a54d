#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace keln::dev {

using FormFields = std::map<std::string, std::string, std::less<>>;

// The fields of a query string or an application/x-www-form-urlencoded body, the first value
// of each name ("+" is a space); nothing when an escape is broken.
std::optional<FormFields> parseFormFields(std::string_view text);

// The field's value, or "" when it is missing.
std::string_view fieldOf(const FormFields& fields, std::string_view name);

}  // namespace keln::dev
