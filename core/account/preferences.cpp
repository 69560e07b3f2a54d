/*
 * Turns preferences into JSON and back under one set of key names, so a key changed in the writer
 * must change in the reader too. Both work inside a larger record: the writer adds one complete
 * object to the caller's output, and the reader takes an object that is already decoded.
 */
#include "core/account/preferences.h"

#include "core/account/strict_fields.h"

namespace keln {

// clang-format off
void writePreferences(JsonWriter& out, const Preferences& preferences) {
  out.beginObject();
  // Read over a consent that is already set, a missing key keeps it, whereas null would reset it.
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
// clang-format on

bool readPreferences(const nlohmann::json& object, Preferences& into) {
  // A mismatch does not stop the chain, so when this returns false the members that did match have
  // already replaced those in `into`.
  return StrictFields(object)
      .optionalBoolean("productAnalyticsEnabled", into.ProductAnalyticsEnabled)
      .string("location", into.Location)
      .strings("favorites", into.Favorites)
      .boolean("autoConnect", into.AutoConnect)
      .boolean("autoReconnect", into.AutoReconnect)
      .boolean("startWithWindows", into.StartWithWindows)
      .boolean("minimizeToTray", into.MinimizeToTray)
      .boolean("killSwitch", into.KillSwitch)
      .string("language", into.Language)
      .boolean("analyticsEnabled", into.AnalyticsEnabled)
      .ok();
}

}  // namespace keln
