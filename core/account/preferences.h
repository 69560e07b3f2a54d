#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/interfaces/preferences.h"
#include "core/json/writer.h"

namespace keln {

// Members in declaration order; favorites always an array; the consent left out while unset.
void writePreferences(JsonWriter& out, const Preferences& preferences);

// Reads a decoded preferences object over the values already in `into`: missing members keep
// them, null keeps a scalar and empties the favourites. False when a member has the wrong type.
bool readPreferences(const nlohmann::json& object, Preferences& into);

}  // namespace keln
