/*
 * Encodes the saved record as one JSON text and decodes it again. Session and preferences are
 * nested objects with their own writers and readers, while the two identifiers sit directly in the
 * outer object. Decoding writes into the caller's record as it goes, so a failure can leave it
 * partly updated.
 */
#include "core/account/saved.h"

#include <nlohmann/json.hpp>

#include "core/account/strict_fields.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace keln {
namespace {

// clang-format off
void writeSession(JsonWriter& out, const Session& session) {
  out.beginObject()
      .key("idToken").string(session.IDToken)
      .key("refreshToken").string(session.RefreshToken)
      .key("uid").string(session.UID)
      .key("email").string(session.Email)
      .key("expires").string(formatRfc3339(session.Expires))
      .endObject();
}
// clang-format on

bool readSession(const nlohmann::json& object, Session& into) {
  // Besides a wrong JSON type, an `expires` string that does not parse as a time also makes this
  // false.
  return StrictFields(object)
      .string("idToken", into.IDToken)
      .string("refreshToken", into.RefreshToken)
      .string("uid", into.UID)
      .string("email", into.Email)
      .time("expires", into.Expires)
      .ok();
}

}  // namespace

std::string encodeSaved(const Saved& saved) {
  JsonWriter out;
  out.beginObject().key("session");
  writeSession(out, saved.Session);
  out.key("deviceId").string(saved.DeviceID);
  if (!saved.AnalyticsID.empty()) out.key("analyticsId").string(saved.AnalyticsID);
  out.key("preferences");
  writePreferences(out, saved.Preferences);
  return out.endObject().take();
}

Status decodeSaved(std::string_view blob, Saved& into) {
  const auto decoded = decodeJson(blob);
  if (!decoded) return fail("the stored record is not JSON");
  const auto& document = *decoded;
  if (document.is_null()) return {};  // a literal null leaves every default
  if (!document.is_object()) return fail("the stored record is not a JSON object");

  StrictFields fields(document);
  // The nested reader has its own flag, which `fields` never sees, so its result is tested here. A
  // missing or null session skips the block and keeps the current one.
  if (const auto* session = fields.object("session"); session && !readSession(*session, into.Session)) {
    return fail("the stored session has a member of the wrong type");
  }
  fields.string("deviceId", into.DeviceID).string("analyticsId", into.AnalyticsID);
  if (const auto* preferences = fields.object("preferences");
      preferences && !readPreferences(*preferences, into.Preferences)) {
    return fail("the stored preferences have a member of the wrong type");
  }
  // Catches a wrong type in the identifiers and also a session or preferences member that is no
  // object: for "session": 5, object() returns nothing, the block above is skipped and only this
  // flag tells.
  if (!fields.ok()) return fail("the stored record has a member of the wrong type");
  return {};
}

}  // namespace keln
