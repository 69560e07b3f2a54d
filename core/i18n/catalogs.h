#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/embedded_tree.h"
#include "core/base/error.h"
#include "core/i18n/languages.h"
#include "core/i18n/version_pattern.h"

namespace keln::i18n {

// One language's texts by catalogue key; kept sorted because the front end's form lists keys
// in order.
using Catalogue = std::map<std::string, std::string, std::less<>>;

// Placeholder names (without braces) and the values that replace them.
using Values = std::map<std::string, std::string, std::less<>>;

// The language data: eight catalogues and the table from the core's message texts to keys.
// Immutable once parsed, so one instance serves every task.
class Catalogs {
 public:
  // Reads "locales/<code>.json" for every language and "messages.json" from `tree`.
  static Result<Catalogs> parse(const EmbeddedTree& tree);

  // No texts at all: every lookup falls back to the key.
  Catalogs() = default;

  // The catalogue of a supported language, or English's for any other code.
  const Catalogue& catalogue(std::string_view language) const;
  // Message text → catalogue key, as embedded.
  const std::map<std::string, std::string, std::less<>>& messages() const { return messages_; }

  // The text of `key` in the preferred language, else in English, else the key itself.
  std::string T(std::string_view preference, std::string_view key) const;
  // T with every "{name}" replaced by its value.
  std::string Format(std::string_view preference, std::string_view key, const Values& values) const;
  // Any message text (the core's, the host's, a catalogue text, an update notice) in the
  // preferred language; texts nothing knows become the generic failure text.
  std::string Message(std::string_view preference, std::string_view text) const;

 private:
  struct UpdatePattern {
    std::string key;
    VersionPattern pattern;
  };

  Status indexTexts();
  std::optional<std::string_view> keyOfCatalogueText(std::string_view text) const;
  std::optional<std::string> translateUpdateNotice(std::string_view language, std::string_view text) const;

  std::array<Catalogue, supportedLanguages.size()> catalogues_;
  std::map<std::string, std::string, std::less<>> messages_;
  // Every catalogue text → the first key carrying it (languages in order, keys sorted).
  std::map<std::string, std::string, std::less<>> textKeys_;
  // Update keys in their order, each with one pattern per language in language order.
  std::vector<UpdatePattern> updatePatterns_;
};

}  // namespace keln::i18n
