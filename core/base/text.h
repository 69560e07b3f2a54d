#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keln {

// Replaces every occurrence of `from` (not empty) in `text`, left to right, without rescanning
// what was put in.
inline void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `text` without leading and trailing white space, Unicode's included (texts are UTF-8).
std::string_view trimSpace(std::string_view text);

// The length of the valid UTF-8 sequence at the start of `text`, or 0 (also for no text):
// shortest forms only, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

// Decodes %XX escapes; nothing when an escape is not '%' and two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace keln
