/*
 * Splits a catalogue text around its version placeholder and later recognises finished texts made
 * from it. create keeps the two literal halves, and match compares them with a candidate's ends,
 * then lets isVersion judge what lies between.
 */
#include "core/i18n/version_pattern.h"

namespace keln::i18n {
namespace {

constexpr std::string_view placeholder = "{version}";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Three non-empty runs of ASCII digits joined by single dots, and nothing else.
bool isVersion(std::string_view text) {
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    const auto start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return false;
    if (++groups == 3) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace

Result<VersionPattern> VersionPattern::create(std::string_view templateText) {
  const auto at = templateText.find(placeholder);
  if (at == std::string_view::npos || templateText.find(placeholder, at + 1) != std::string_view::npos) {
    return fail("update text must hold {version} exactly once: " + std::string(templateText));
  }
  return VersionPattern(std::string(templateText.substr(0, at)),
                        std::string(templateText.substr(at + placeholder.size())));
}

std::optional<std::string> VersionPattern::match(std::string_view text) const {
  // Keeps the two halves from sharing bytes: with prefix "ab" and suffix "bc", "abc" would pass
  // both checks below and the middle's length would wrap around.
  if (text.size() < prefix_.size() + suffix_.size()) return std::nullopt;
  if (!text.starts_with(prefix_) || !text.ends_with(suffix_)) return std::nullopt;
  const auto version = text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size());
  if (!isVersion(version)) return std::nullopt;
  return std::string(version);
}

}  // namespace keln::i18n
