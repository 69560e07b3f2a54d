/*
 * Serializes the application state into one JSON text by streaming it through a single writer,
 * section by section. stateJson opens the root object and passes the same writer to a helper for
 * each nested part, so a helper must leave exactly one complete value after the key its caller
 * wrote. The order of the calls is the order of the members in the output.
 */
#include "core/app/state.h"

#include "core/account/preferences.h"

namespace keln {
namespace {

// clang-format off
void writeLocation(JsonWriter& out, const Location& location) {
  out.beginObject()
      .key("id").string(location.ID)
      .key("country").string(location.Country)
      .key("countryCode").string(location.Code)
      .key("city").string(location.City)
      .key("region").string(location.Region)
      .key("recommended").boolean(location.Recommended)
      .endObject();
}
// clang-format on

// clang-format off
void writeAnalytics(JsonWriter& out, const AnalyticsView& analytics) {
  out.beginObject().key("clientId").string(analytics.ClientID).key("events").beginArray();
  // With no events the body never runs and the array closes as [].
  for (const auto& event : analytics.Events) {
    out.beginObject()
        .key("sequence").unsignedInteger(event.Sequence)
        .key("name").string(event.Name)
        .key("params");
    out.value(event.Params);
    out.endObject();
  }
  out.endArray().endObject();
}
// clang-format on

}  // namespace

// clang-format off
void writeTunnelStatus(JsonWriter& out, const TunnelStatus& status) {
  out.beginObject()
      .key("installed").boolean(status.Installed)
      .key("running").boolean(status.Running)
      .key("rx").unsignedInteger(status.RX)
      .key("tx").unsignedInteger(status.TX)
      .key("handshake").string(formatRfc3339(status.Handshake))
      .key("started").string(formatRfc3339(status.Started))
      .key("location").string(status.Location)
      .key("killSwitch").boolean(status.KillSwitch);
  // The key is left out when there is no error, unlike the root's error member, which is written
  // even when empty.
  if (!status.Error.empty()) out.key("error").string(status.Error);
  out.endObject();
}
// clang-format on

// clang-format off
std::string stateJson(const State& state) {
  JsonWriter out;
  out.beginObject();
  if (!state.Platform.empty()) out.key("platform").string(state.Platform);
  out.key("version").string(state.Version);
  // The key is written while the argument is evaluated, inside the condition, so a state without
  // analytics gets neither the key nor a value.
  if (state.Analytics) writeAnalytics(out.key("analytics"), *state.Analytics);
  out.key("language").string(state.Language)
      .key("authenticated").boolean(state.Authenticated)
      .key("email").string(state.Email);
  writePreferences(out.key("preferences"), state.Preferences);
  out.key("locations").beginArray();
  for (const auto& location : state.Locations) writeLocation(out, location);
  out.endArray();
  out.key("quota").value(state.Quota).key("billing").value(state.Billing).key("session").value(state.Session);
  writeTunnelStatus(out.key("tunnel"), state.Tunnel);
  // The status goes out as a name, not as the enum's number.
  out.key("status").string(tunnelStateName(state.Status))
      .key("busy").boolean(state.Busy)
      .key("operation").string(state.Operation)
      .key("error").string(state.Error)
      .key("notice").string(state.Notice)
      .key("lastSync").string(formatRfc3339(state.LastSync))
      .endObject();
  return out.take();
}
// clang-format on

}  // namespace keln
