#pragma once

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

}  // namespace keln
