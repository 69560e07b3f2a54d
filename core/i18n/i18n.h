#pragma once

// Localisation over the language data built into the program: language choice, catalogue
// texts, translation of messages and the front end's catalogue script.
#include <string>
#include <string_view>

#include "core/base/embedded_tree.h"
#include "core/base/error.h"
#include "core/bridge/edition.h"
#include "core/i18n/catalogs.h"
#include "core/i18n/languages.h"

namespace keln {
namespace embedded {
// messages.json and locales/*.json (generated from core/i18n/data).
const EmbeddedTree& i18n();
}  // namespace embedded

namespace i18n {

// Decodes the built-in data once. Start-up calls it first and stops on failure: the data is
// part of the program, and every function below would otherwise fall back to bare keys.
Status loadCatalogs();

// The built-in data (empty when it failed to load).
const Catalogs& catalogs();

std::string T(std::string_view preference, std::string_view key);
std::string Format(std::string_view preference, std::string_view key, const Values& values);
std::string Message(std::string_view preference, std::string_view text);

// The catalogue form of the built-in catalogues, and its macOS and Linux rewritings; built anew
// per call.
std::string CatalogsJSON();
std::string MacCatalogsJSON();
std::string LinuxCatalogsJSON();

// The platform identifier whose page gets the macOS form.
inline constexpr std::string_view macPlatform = "macos_wireguard";

// The body of locales.js: "window.KELN_I18N=", the catalogue form for `platform`, ";". The
// Linux edition has its own form, whatever the platform the service knows it by.
std::string LocalesScript(std::string_view platform, bridge::Edition edition);

}  // namespace i18n
}  // namespace keln
