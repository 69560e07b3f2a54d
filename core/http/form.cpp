/*
 * Turns name and value pairs into form text and back. parseForm() cuts at separators before it
 * decodes, so an escaped %26 or %3D stays inside its name or value. fieldOf() reads the parsed map
 * and cannot tell a missing field from an empty one.
 */
#include "core/http/form.h"

#include "core/base/text.h"

namespace keln {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: '/' is 0x2F and becomes %2F.
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
}

// One component: "+" is a space, then %XX escapes; a broken escape refuses the form.
std::optional<std::string> unescapeComponent(std::string_view text) {
  std::string spaced(text);
  // Done before percent decoding, so "a+b%2Bc" becomes "a b+c" and the escaped plus survives.
  for (auto& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percentDecode(spaced);
}

}  // namespace

std::optional<FormFields> parseForm(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    const auto end = text.find('&');
    const auto pair = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    const auto equals = pair.find('=');
    auto name = unescapeComponent(pair.substr(0, equals));
    // Only the first '=' splits: "a=b=c" gives a the value "b=c", and a bare "a" gets an empty
    // one.
    auto value = unescapeComponent(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    fields.try_emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

// The view points into the map, so it must not outlive that entry.
std::string_view fieldOf(const FormFields& fields, std::string_view name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string_view() : std::string_view(found->second);
}

std::string formEncode(std::initializer_list<FormField> fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out += '&';
    appendEscaped(out, field.name);
    out += '=';
    appendEscaped(out, field.value);
  }
  return out;
}

}  // namespace keln
