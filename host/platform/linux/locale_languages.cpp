/*
 * Turns the locale variables into language tags. languagesFromLocale picks the deciding variable
 * and splits it at colons, and languageTag checks and converts each piece. The environment comes
 * in as a function, so another source can stand in for the process's own.
 */
#include "host/platform/linux/locale_languages.h"

#include <algorithm>
#include <cstdlib>

namespace keln::host {
namespace {

constexpr std::size_t maxLocaleName = 64;

bool allOf(std::string_view text, bool (*accepted)(char)) { return std::ranges::all_of(text, accepted); }

// Plain ASCII ranges, so the result does not depend on the C locale in force, as isalpha would.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlphanumeric(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string raised(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

}  // namespace

std::optional<std::string> languageTag(std::string_view localeName) {
  if (localeName.size() > maxLocaleName) return std::nullopt;
  // language[_territory][.codeset][@modifier]
  localeName = localeName.substr(0, localeName.find('@'));
  localeName = localeName.substr(0, localeName.find('.'));
  const auto underscore = localeName.find('_');
  const auto language = localeName.substr(0, underscore);
  // The length check is what turns away "C" (one letter, also from "C.UTF-8") and "POSIX" (five).
  if (language.size() < 2 || language.size() > 3 || !allOf(language, isLetter)) return std::nullopt;
  auto tag = lowered(language);
  if (underscore != std::string_view::npos) {
    const auto territory = localeName.substr(underscore + 1);
    // Digits are accepted for numeric regions: "es_419" becomes "es-419". A bare "en_" leaves an
    // empty territory and gives none.
    if (territory.size() < 2 || territory.size() > 3 || !allOf(territory, isAlphanumeric)) return std::nullopt;
    tag += '-' + raised(territory);
  }
  return tag;
}

std::vector<std::string> languagesFromLocale(const EnvironmentReader& environment) {
  for (const auto* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = environment(name);
    if (!value || value->empty()) continue;
    std::vector<std::string> tags;
    std::string_view rest = *value;
    // Only LANGUAGE holds a list; a colon elsewhere makes the name invalid anyway.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Keeps the first occurrence, and so the user's order: "uk:en_GB:uk" gives "uk", "en-GB".
      if (auto tag = languageTag(rest.substr(0, colon)); tag && std::ranges::find(tags, *tag) == tags.end())
        tags.push_back(std::move(*tag));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // The first variable with a value decides even if it yields no tag: with LC_ALL=C the result
    // is empty and LANG is not consulted.
    return tags;
  }
  return {};
}

LocaleLanguages::LocaleLanguages()
    : environment_([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
      }) {}

}  // namespace keln::host
