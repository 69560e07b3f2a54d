#pragma once

#include <array>
#include <string_view>

#include "core/i18n/languages.h"

namespace keln::i18n {

// A catalogue key whose text is replaced outright in an edition's form, with the text per
// language in the order of supportedLanguages.
struct EditionWording {
  std::string_view key;
  std::array<std::string_view, supportedLanguages.size()> texts;
};

// Texts that a plain "Windows" → "macOS" swap would leave wrong (tray, login, firewall wording).
extern const std::array<EditionWording, 7> macWording;
// Texts that a plain "Windows" → "Linux" swap would leave wrong (the keyring, logging in).
extern const std::array<EditionWording, 4> linuxWording;

}  // namespace keln::i18n
