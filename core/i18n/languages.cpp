/*
 * Reduces language tags and stored preferences to supported codes. Normalize cuts a tag down and
 * checks it against the list; the other functions build on it, either trying candidates until one
 * passes or testing whether a text comes back unchanged.
 */
#include "core/i18n/languages.h"

#include <algorithm>

#include "core/base/text.h"

namespace keln::i18n {
namespace {}  // namespace

std::optional<std::size_t> languageIndex(std::string_view code) {
  const auto it = std::find(supportedLanguages.begin(), supportedLanguages.end(), code);
  if (it == supportedLanguages.end()) return std::nullopt;
  return static_cast<std::size_t>(it - supportedLanguages.begin());
}

std::string Normalize(std::string_view tag) {
  std::string language(trimSpace(tag));
  for (auto& c : language) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Without a '-' the whole text is kept; "uk_UA" is "uk-ua" by now and becomes "uk".
  language = language.substr(0, language.find('-'));
  if (language == "in") language = "id";  // the withdrawn code for Indonesian
  return languageIndex(language) ? language : std::string();
}

std::string Resolve(std::string_view preference, std::span<const std::string> systemTags) {
  // An unsupported preference is treated like "system": "fr" with the tags "pt-BR" and "de-AT"
  // gives "de".
  if (preference != "system" && !preference.empty()) {
    if (auto language = Normalize(preference); !language.empty()) return language;
  }
  for (const auto& tag : systemTags) {
    if (auto language = Normalize(tag); !language.empty()) return language;
  }
  return "en";
}

std::string AuthLocale(std::string_view preference) {
  auto language = Resolve(preference);
  return language == "zh" ? "zh-CN" : language;
}

// Normalize turns "" into "", so without the emptiness test an empty preference would pass.
bool ValidPreference(std::string_view text) { return text == "system" || (!text.empty() && Normalize(text) == text); }

}  // namespace keln::i18n
