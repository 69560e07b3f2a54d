/*
 * Splits form-encoded text at each "&" and then at the first "=", decodes both halves and keeps
 * them in a map for fieldOf to search.
 */
#include "form_fields.h"

#include <algorithm>

#include "base/text.h"

namespace keln::dev {

std::optional<FormFields> parseFormFields(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    std::string name(pair.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    // Must come before percent decoding, so that an encoded plus survives: "a%2Bb+c" becomes "a+b
    // c".
    std::ranges::replace(name, '+', ' ');
    std::ranges::replace(value, '+', ' ');
    auto decodedName = percentDecode(name);
    auto decodedValue = percentDecode(value);
    if (!decodedName || !decodedValue) return std::nullopt;
    fields.emplace(std::move(*decodedName), std::move(*decodedValue));
  }
  return fields;
}

// The view points into the map, so it must not outlive fields.
std::string_view fieldOf(const FormFields& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace keln::dev
