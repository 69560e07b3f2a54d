#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/preferred_languages.h"

namespace keln::host {

// Reads one environment variable; none when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The user's languages from the locale variables: the first of LANGUAGE (a list separated by
// colons), LC_ALL, LC_MESSAGES and LANG that is set and not empty decides. Each locale name
// ("uk_UA.UTF-8@euro") becomes a language tag ("uk-UA"); "C" and "POSIX" and names that are not
// locale names give none; repeats are dropped.
std::vector<std::string> languagesFromLocale(const EnvironmentReader& environment);

// The same locale name as a tag; none for "C", "POSIX" or anything else that is not one.
std::optional<std::string> languageTag(std::string_view localeName);

class LocaleLanguages final : public PreferredLanguages {
 public:
  // Reads the process's environment.
  LocaleLanguages();
  explicit LocaleLanguages(EnvironmentReader environment) : environment_(std::move(environment)) {}

  std::vector<std::string> preferredLanguages() const override { return languagesFromLocale(environment_); }

 private:
  EnvironmentReader environment_;
};

}  // namespace keln::host
