/*
 * Turns the catalogues into one JSON text, either as they are or in an edition's wording. The
 * plain form points straight at the catalogues held by the Catalogs object, while an edition's
 * form first builds changed copies and points at those; both then go through the same writer.
 * Arrays here are indexed by position in supportedLanguages, and only the writer puts the
 * languages in another order.
 */
#include "core/i18n/catalog_forms.h"

#include <algorithm>
#include <numeric>

#include "core/base/text.h"
#include "core/i18n/edition_wording.h"
#include "core/json/writer.h"

namespace keln::i18n {
namespace {

using CatalogueRefs = std::array<const Catalogue*, supportedLanguages.size()>;

// One object per language, members in code order; each catalogue's map is already sorted.
std::string writeForm(const CatalogueRefs& catalogues) {
  // Positions are sorted instead of codes, so that each still leads to its catalogue: cs, de, en,
  // es, id, ru, uk, zh comes out as 4, 5, 0, 2, 6, 3, 1, 7.
  std::array<std::size_t, supportedLanguages.size()> order{};
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return supportedLanguages[a] < supportedLanguages[b]; });
  JsonWriter json;
  json.beginObject();
  for (const auto i : order) {
    json.key(supportedLanguages[i]).beginObject();
    for (const auto& [key, text] : *catalogues[i]) json.key(key).string(text);
    json.endObject();
  }
  json.endObject();
  return json.take();
}

Catalogue macCatalogue(const Catalogue& plain, std::size_t language) {
  Catalogue mac = plain;
  for (auto& [key, text] : mac) replaceAll(text, "Windows", "macOS");
  mac["windowsEdition"] = "MACOS EDITION";
  // Runs after the swap so that these texts win over the swapped ones; a key the catalogue lacks
  // is added.
  for (const auto& wording : macWording) mac[std::string(wording.key)] = wording.texts[language];
  return mac;
}

Catalogue linuxCatalogue(const Catalogue& plain, std::size_t language) {
  Catalogue linuxForm = plain;
  for (auto& [key, text] : linuxForm) {
    replaceAll(text, "Windows", "Linux");
    replaceAll(text, "WINDOWS", "LINUX");
  }
  for (const auto& wording : linuxWording) linuxForm[std::string(wording.key)] = wording.texts[language];
  return linuxForm;
}

// Every language's catalogue in an edition's form.
std::string editionCatalogsJson(const Catalogs& catalogs, Catalogue (*form)(const Catalogue&, std::size_t)) {
  // Owns the copies that refs points at, so it has to outlive the writeForm call.
  std::array<Catalogue, supportedLanguages.size()> forms;
  CatalogueRefs refs{};
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) {
    forms[i] = form(catalogs.catalogue(supportedLanguages[i]), i);
    refs[i] = &forms[i];
  }
  return writeForm(refs);
}

}  // namespace

std::string catalogsJson(const Catalogs& catalogs) {
  CatalogueRefs refs{};
  for (std::size_t i = 0; i < supportedLanguages.size(); ++i) refs[i] = &catalogs.catalogue(supportedLanguages[i]);
  return writeForm(refs);
}

std::string macCatalogsJson(const Catalogs& catalogs) { return editionCatalogsJson(catalogs, macCatalogue); }

std::string linuxCatalogsJson(const Catalogs& catalogs) { return editionCatalogsJson(catalogs, linuxCatalogue); }

}  // namespace keln::i18n
