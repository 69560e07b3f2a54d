#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace keln::i18n {

// A catalogue text in which "{version}" stands for a version of three dot-separated groups
// of digits. Matching is anchored at both ends and compares plain bytes, so it costs one pass
// over the candidate text whatever that text holds (host texts reach 2 MiB).
class VersionPattern {
 public:
  // Fails unless the template holds "{version}" exactly once.
  static Result<VersionPattern> create(std::string_view templateText);

  // The version when `text` is the template with a version in place of "{version}".
  std::optional<std::string> match(std::string_view text) const;

 private:
  VersionPattern(std::string prefix, std::string suffix) : prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

  std::string prefix_;
  std::string suffix_;
};

}  // namespace keln::i18n
