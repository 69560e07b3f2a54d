/*
 * Keeps one built-in set of catalogues and offers its lookups as free functions. Whichever
 * function is called first triggers the parsing, and the outcome, good or bad, is kept for the
 * rest of the run, so a failed load is not tried again.
 */
#include "core/i18n/i18n.h"

#include "core/i18n/catalog_forms.h"

namespace keln::i18n {
namespace {

const Result<Catalogs>& loaded() {
  // Initialising a local static is thread-safe: concurrent first callers wait for a single parse.
  static const Result<Catalogs> data = Catalogs::parse(embedded::i18n());
  return data;
}

}  // namespace

Status loadCatalogs() {
  if (!loaded()) return std::unexpected(loaded().error());
  return {};
}

const Catalogs& catalogs() {
  static const Catalogs empty;
  return loaded() ? *loaded() : empty;
}

std::string T(std::string_view preference, std::string_view key) { return catalogs().T(preference, key); }

std::string Format(std::string_view preference, std::string_view key, const Values& values) {
  return catalogs().Format(preference, key, values);
}

std::string Message(std::string_view preference, std::string_view text) { return catalogs().Message(preference, text); }

std::string CatalogsJSON() { return catalogsJson(catalogs()); }

std::string MacCatalogsJSON() { return macCatalogsJson(catalogs()); }

std::string LinuxCatalogsJSON() { return linuxCatalogsJson(catalogs()); }

std::string LocalesScript(std::string_view platform, bridge::Edition edition) {
  if (edition == bridge::Edition::Linux) return "window.KELN_I18N=" + LinuxCatalogsJSON() + ";";
  // The JSON text also serves as a JavaScript object literal, so the script can assign it
  // directly.
  return "window.KELN_I18N=" + (platform == macPlatform ? MacCatalogsJSON() : CatalogsJSON()) + ";";
}

}  // namespace keln::i18n
