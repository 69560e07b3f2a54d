#include "account/preferences.h"

namespace keln {

void writePreferences(JsonWriter& out, const Preferences& preferences) {
  out.beginObject();
  if (preferences.ProductAnalyticsEnabled) {
    out.key("productAnalyticsEnabled").boolean(*preferences.ProductAnalyticsEnabled);
  }
  out.key("location").string(preferences.Location);
  out.key("favorites").beginArray();
  for (const auto& favorite : preferences.Favorites) out.string(favorite);
  out.endArray();
  out.key("autoConnect").boolean(preferences.AutoConnect)
      .key("autoReconnect").boolean(preferences.AutoReconnect)
      .key("startWithWindows").boolean(preferences.StartWithWindows)
      .key("minimizeToTray").boolean(preferences.MinimizeToTray)
      .key("killSwitch").boolean(preferences.KillSwitch)
      .key("language").string(preferences.Language)
      .key("analyticsEnabled").boolean(preferences.AnalyticsEnabled)
      .endObject();
}

}  // namespace keln
