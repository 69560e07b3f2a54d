#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_writer.h"

namespace keln {

// The user's preferences as kept in the persisted record.
struct Preferences {
  std::optional<bool> ProductAnalyticsEnabled;  // no choice yet counts as consent
  std::string Location;
  std::vector<std::string> Favorites;
  bool AutoConnect = false;
  bool AutoReconnect = true;
  bool StartWithWindows = false;
  bool MinimizeToTray = true;
  bool KillSwitch = true;
  std::string Language = "system";
  bool AnalyticsEnabled = false;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Members in declaration order; favorites always an array; the consent left out while unset.
void writePreferences(JsonWriter& out, const Preferences& preferences);

// Reads a decoded preferences object over the values already in `into`: missing members keep
// them, null keeps a scalar and empties the favourites. False when a member has the wrong type.
bool readPreferences(const nlohmann::json& object, Preferences& into);

}  // namespace keln
