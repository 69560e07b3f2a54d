#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keln::i18n {

// The languages the interface speaks, in order of preference when nothing else decides;
// English is the fallback everywhere.
inline constexpr std::array<std::string_view, 8> supportedLanguages{"en", "uk", "es", "ru", "cs", "de", "id", "zh"};

// Position of a supported language code in supportedLanguages.
std::optional<std::size_t> languageIndex(std::string_view code);

// The supported language a tag such as "uk_UA" or "zh-Hans-CN" names, or "".
std::string Normalize(std::string_view tag);

// The language to use for a stored preference ("system", "", or a code), falling back to the
// host's language tags in their order and then to English.
std::string Resolve(std::string_view preference, std::span<const std::string> systemTags = {});

// The locale tag the identity service expects for a preference: the code, "zh-CN" for Chinese.
std::string AuthLocale(std::string_view preference);

// True for "system" and for a supported code written exactly as Normalize writes it.
bool ValidPreference(std::string_view text);

}  // namespace keln::i18n
