/*
 * Checks and splits HTTP field text byte by byte; the views it returns point into the caller's
 * text, which must outlive them.
 */
#include "core/http/grammar.h"

#include <algorithm>

namespace keln::http {
namespace {

// Changes only A-Z and ignores the locale, so bytes above 127 must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool isTokenChar(char c) {
  const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alphanumeric || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

std::string_view trimOptionalWhitespace(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = value.find(',');
    // With no comma left, substr takes the whole rest: "a, b," gives "a", "b" and "", and an empty
    // value gives one empty element.
    items.push_back(trimOptionalWhitespace(value.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

bool listsToken(std::string_view value, std::string_view token) {
  // Whole elements are compared, so "keep-alive, Close" lists "close" but "closed" does not.
  return std::ranges::any_of(splitList(value), [&](std::string_view item) { return equalsIgnoringCase(item, token); });
}

}  // namespace keln::http
