/*
 * Turns name/value pairs into one form-encoded string, which callers use as a request body or a
 * URL fragment. Names and values go through the same byte-by-byte escaping, so a "&" or "=" inside
 * a value cannot be taken for a separator.
 */
#include "account/form.h"

namespace keln {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
  constexpr char hex[] = "0123456789ABCDEF";
  // Unsigned, so that a UTF-8 byte above 0x7F still shifts down to an index from 0 to 15.
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half comes first: "/" is 0x2F and becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
}

}  // namespace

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
