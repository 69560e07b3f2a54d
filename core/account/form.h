#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace keln {

struct FormField {
  std::string_view name;
  std::string_view value;
};

// The application/x-www-form-urlencoded text of the fields, in the order given: letters,
// digits and "-_.~" stay, a space becomes "+", every other byte "%XX" in upper case.
std::string formEncode(std::initializer_list<FormField> fields);

}  // namespace keln
