#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace keln
