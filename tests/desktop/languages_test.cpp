#include <gtest/gtest.h>

#include <map>

#include "host/platform/linux/locale_languages.h"

namespace keln::host {
namespace {

std::vector<std::string> languagesOf(std::map<std::string, std::string> variables) {
  return languagesFromLocale([&variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

using Tags = std::vector<std::string>;

TEST(LocaleLanguages, TagsFromTheFirstVariableThatIsSet) {
  struct Case {
    std::map<std::string, std::string> variables;
    Tags expected;
  };
  const Case cases[] = {
      {{{"LANG", "uk_UA.UTF-8"}}, {"uk-UA"}},
      {{{"LANG", "de_DE@euro"}}, {"de-DE"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {{{"LANG", "fr"}}, {"fr"}},
      {{{"LANG", "es_419.UTF-8"}}, {"es-419"}},
      // Precedence: LANGUAGE, LC_ALL, LC_MESSAGES, LANG; an empty one does not count.
      {{{"LANGUAGE", "pt_BR:pt:en"}, {"LC_ALL", "de_DE.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, {"pt-BR", "pt", "en"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "it_IT"}}, {"de-DE"}},
      {{{"LC_MESSAGES", "it_IT.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"it-IT"}},
      // The C locale names no language, and hides the variables after it.
      {{{"LC_ALL", "C"}, {"LANG", "uk_UA.UTF-8"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{}, {}},
      // Repeats and entries that are not locale names are dropped.
      {{{"LANGUAGE", "en_GB:en_GB.UTF-8:C:x:en::../../etc:zh_CN"}}, {"en-GB", "en", "zh-CN"}},
      {{{"LANG", "uk_UA_extra"}}, {}},
      {{{"LANG", std::string(100, 'a')}}, {}},
  };
  for (const auto& [variables, expected] : cases) {
    EXPECT_EQ(languagesOf(variables), expected) << (variables.empty() ? "" : variables.begin()->second);
  }
}

}  // namespace
}  // namespace keln::host
