/*
 * Loads the language files into maps and answers lookups in both directions. Parsing fills the
 * catalogues and the message table first and only then builds the reverse indexes, because these
 * are read out of the filled catalogues. The first failure ends the load, so a caller gets either
 * a complete object or an error. Key lookups fall back from language to language, while the
 * reverse ones lead from a finished text back to its key, so that it can be written in another
 * language.
 */
#include "core/i18n/catalogs.h"

#include <nlohmann/json.hpp>

#include "core/base/text.h"

namespace keln::i18n {
namespace {

// Update notices are stored already formatted; these keys are matched back in this order.
constexpr std::array<std::string_view, 4> updateKeys{"updateCurrent", "updateUnpublished", "updateAvailable",
                                                     "installPrompt"};

using TextMap = std::map<std::string, std::string, std::less<>>;

// A file of the tree holding one JSON object whose members are all texts.
Result<TextMap> parseTextObject(const EmbeddedTree& tree, const std::string& path) {
  const auto data = tree.file(path);
  if (!data) return fail(path + ": missing");
  // With exceptions off, malformed JSON comes back as a discarded value, which the next check
  // turns into an error naming the file.
  const auto json = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return fail(path + ": not a JSON object");
  TextMap texts;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) return fail(path + ": " + name + " is not a text");
    texts.emplace(name, value.get<std::string>());
  }
  return texts;
}

}  // namespace

Result<Catalogs> Catalogs::parse(const EmbeddedTree& tree) {
  Catalogs catalogs;
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
    auto texts = parseTextObject(tree, "locales/" + std::string(supportedLanguages[i]) + ".json");
    if (!texts) return errorOf(texts);
    catalogs.catalogues_[i] = std::move(*texts);
  }
  auto messages = parseTextObject(tree, "messages.json");
  if (!messages) return errorOf(messages);
  catalogs.messages_ = std::move(*messages);
  if (auto indexed = catalogs.indexTexts(); !indexed) return errorOf(indexed);
  return catalogs;
}

Status Catalogs::indexTexts() {
  for (const auto& catalogue : catalogues_) {
    for (const auto& [key, text] : catalogue) {
      if (!text.empty()) textKeys_.emplace(text, key);  // the first key found keeps the text
    }
  }
  // The key loop is the outer one, so all languages' patterns of one key come before those of the
  // next; translateUpdateNotice depends on this order.
  for (auto key : updateKeys) {
    for (const auto& catalogue : catalogues_) {
      const auto it = catalogue.find(key);
      if (it == catalogue.end() || it->second.empty()) continue;  // T falls back to English
      auto pattern = VersionPattern::create(it->second);
      if (!pattern) return errorOf(pattern);
      updatePatterns_.push_back({std::string(key), std::move(*pattern)});
    }
  }
  return {};
}

const Catalogue& Catalogs::catalogue(std::string_view language) const {
  // An unknown code gives position 0, which is English only as long as "en" stays first in
  // supportedLanguages.
  return catalogues_[languageIndex(language).value_or(0)];
}

std::string Catalogs::T(std::string_view preference, std::string_view key) const {
  // Resolve gets no system tags here, so "system" and an empty preference both end at English. An
  // empty text counts as missing and moves on to the next catalogue.
  for (const auto* catalogue : {&this->catalogue(Resolve(preference)), &this->catalogue("en")}) {
    if (const auto it = catalogue->find(key); it != catalogue->end() && !it->second.empty()) {
      return it->second;
    }
  }
  return std::string(key);
}

std::string Catalogs::Format(std::string_view preference, std::string_view key, const Values& values) const {
  auto text = T(preference, key);
  // A placeholder that has no entry in values stays in the text, braces included.
  for (const auto& [name, value] : values) replaceAll(text, "{" + name + "}", value);
  return text;
}

std::optional<std::string_view> Catalogs::keyOfCatalogueText(std::string_view text) const {
  // The returned view points into textKeys_, so it is valid only while this object lives.
  if (const auto it = textKeys_.find(text); it != textKeys_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Catalogs::translateUpdateNotice(std::string_view language, std::string_view text) const {
  for (const auto& [key, pattern] : updatePatterns_) {
    // The first pattern that matches decides the key, and what it captured is put into that key's
    // text in the target language.
    if (auto version = pattern.match(text)) return Format(language, key, {{"version", *version}});
  }
  return std::nullopt;
}

}  // namespace keln::i18n
