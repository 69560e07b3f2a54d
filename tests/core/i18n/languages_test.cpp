/*
 * Checks how language tags are reduced to the supported codes, and how a preference and the system
 * tags then settle on one of them. A tag that names no supported language gives an empty string.
 * An unusable preference falls through to the system tags in their order, and then to English.
 */
#include "core/i18n/languages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keln::i18n {
namespace {

TEST(Normalize, NamesOnlySupportedLanguages) {
  const struct {
    std::string tag;
    // Blanks around the tag are dropped, Unicode ones included, and the part before the first '-'
    // or '_' is compared whole and without case. So "english" is not cut to "en", and "-uk" fails
    // on its empty first part.
    std::string language;
  } cases[] = {
      {"uk_UA", "uk"},      {"uk", "uk"},         {"EN-us", "en"},
      {"in", "id"},  // the withdrawn code for Indonesian
      {"in-ID", "id"},      {"id-ID", "id"},      {"zh-Hans-CN", "zh"},
      {"ZH_hant_TW", "zh"}, {"  de-DE \n", "de"}, {"\u00a0es-419\u3000", "es"},
      {"fr-FR", ""},        {"fr", ""},           {"", ""},
      {"-uk", ""},          {"english", ""},      {"u k", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.tag), c.language) << '"' << c.tag << '"';
}

TEST(Resolve, PrefersAUsableChoiceThenSystemTagsThenEnglish) {
  const struct {
    std::string preference;
    std::vector<std::string> systemTags;
    std::string language;
  } cases[] = {
      {"system", {"fr-FR", "de-DE"}, "de"},
      {"system", {"fr-FR", "xx"}, "en"},
      {"system", {}, "en"},
      {"", {"uk-UA"}, "uk"},
      {"ru", {"de-DE"}, "ru"},
      {"zh_CN", {}, "zh"},
      {"klingon", {"cs-CZ"}, "cs"},  // an unusable preference falls through to the host
      {"System", {"de"}, "de"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.preference, c.systemTags), c.language) << '"' << c.preference << '"';
  }
}

TEST(AuthLocale, GivesChineseWithItsRegion) {
  EXPECT_EQ(AuthLocale("zh"), "zh-CN");
  EXPECT_EQ(AuthLocale("zh_TW"), "zh-CN");
  EXPECT_EQ(AuthLocale("system"), "en");
  EXPECT_EQ(AuthLocale(""), "en");
  EXPECT_EQ(AuthLocale("uk"), "uk");
  EXPECT_EQ(AuthLocale("in"), "id");
}

// Stricter than Normalize: "uk-UA", " uk" and "in" name a language there but are refused here.
TEST(ValidPreference, AcceptsSystemAndExactCodesOnly) {
  for (const auto* valid : {"system", "en", "uk", "es", "ru", "cs", "de", "id", "zh"}) {
    EXPECT_TRUE(ValidPreference(valid)) << valid;
  }
  for (const auto* invalid : {"", "UK", "uk-UA", "uk_UA", " uk", "in", "fr", "System", "zh-CN"}) {
    EXPECT_FALSE(ValidPreference(invalid)) << invalid;
  }
}

}  // namespace
}  // namespace keln::i18n
