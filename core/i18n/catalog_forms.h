#pragma once

#include <string>

#include "core/i18n/catalogs.h"

namespace keln::i18n {

// All catalogues as one JSON object: languages sorted by code, keys sorted, written with the
// standard escaping (so <, > and & appear as \u escapes and the text is safe inside a script).
std::string catalogsJson(const Catalogs& catalogs);

// The same with the Windows wording rewritten for macOS, or for Linux.
std::string macCatalogsJson(const Catalogs& catalogs);
std::string linuxCatalogsJson(const Catalogs& catalogs);

}  // namespace keln::i18n
