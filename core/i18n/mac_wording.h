#pragma once

#include <array>
#include <string_view>

#include "core/i18n/languages.h"

namespace keln::i18n {

// A catalogue key whose text is replaced outright in the macOS form, with the text per
// language in the order of supportedLanguages.
struct MacWording {
  std::string_view key;
  std::array<std::string_view, supportedLanguages.size()> texts;
};

// Texts that a plain "Windows" → "macOS" swap would leave wrong (tray, login, firewall wording).
extern const std::array<MacWording, 7> macWording;

}  // namespace keln::i18n
