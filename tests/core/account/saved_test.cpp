// The persisted blob: exact bytes out, strict typed reading in.
#include <gtest/gtest.h>

#include "core/account/saved.h"

namespace keln {
namespace {

// Member order matters, as the text is compared byte for byte. `productAnalyticsEnabled` does not
// appear because an unset choice is left out rather than written as false.
constexpr std::string_view defaultPreferences =
    R"({"location":"","favorites":[],"autoConnect":false,"autoReconnect":true,"startWithWindows":false,)"
    R"("minimizeToTray":true,"killSwitch":true,"language":"system","analyticsEnabled":false})";

// An empty session is still written in full, with the year 1 as its unset expiry, while
// `analyticsId` disappears when it has no value.
TEST(SavedBlob, DefaultsWriteEmptySessionAndLeaveOutUnsetMembers) {
  Saved saved;
  saved.DeviceID = "macos-0123";
  EXPECT_EQ(encodeSaved(saved),
            R"({"session":{"idToken":"","refreshToken":"","uid":"","email":"","expires":"0001-01-01T00:00:00Z"},)"
            R"("deviceId":"macos-0123","preferences":)" +
                std::string(defaultPreferences) + "}");
}

TEST(SavedBlob, EveryMemberRoundTripsByteForByte) {
  const std::string blob =
      R"({"session":{"idToken":"i\u003cd","refreshToken":"r","uid":"u","email":"a@b.c",)"
      R"("expires":"2031-05-06T07:08:09.12345+05:30"},"deviceId":"macos-1","analyticsId":"ga-1",)"
      R"("preferences":{"productAnalyticsEnabled":false,"location":"de-fra","favorites":["de-fra","us-nyc"],)"
      R"("autoConnect":true,"autoReconnect":false,"startWithWindows":true,"minimizeToTray":false,)"
      R"("killSwitch":false,"language":"uk","analyticsEnabled":true}})";
  Saved saved;
  ASSERT_TRUE(decodeSaved(blob, saved));
  EXPECT_EQ(saved.Session.IDToken, "i<d");
  EXPECT_EQ(saved.Session.Expires.offsetSeconds, 5 * 3600 + 1800);
  EXPECT_EQ(saved.Preferences.ProductAnalyticsEnabled, false);
  EXPECT_EQ(saved.Preferences.Favorites, (std::vector<std::string>{"de-fra", "us-nyc"}));
  EXPECT_EQ(encodeSaved(saved), blob);
}

// Decoding writes over a record that is already filled. Missing members, unknown members and null
// leave the present value alone, except that a null `favorites` empties the list. When a key
// occurs twice, the last one wins, so "a" then "b" gives "b".
TEST(SavedBlob, ReadingKeepsDefaultsForWhatIsMissingOrNull) {
  Saved defaults;
  defaults.DeviceID = "macos-candidate";
  defaults.Preferences.Favorites = {"keep"};
  const struct {
    std::string blob;
    std::function<void(Saved&)> expect;  // applied to the defaults
  } cases[] = {
      {"{}", [](Saved&) {}},
      {"null", [](Saved&) {}},
      {R"({"preferences":{"autoConnect":true}})", [](Saved& s) { s.Preferences.AutoConnect = true; }},
      {R"({"deviceId":"macos-stored","extra":{"deep":[1,2]},"session":{"future":1}})",
       [](Saved& s) { s.DeviceID = "macos-stored"; }},
      {R"({"session":null,"preferences":null,"deviceId":null,"analyticsId":null})", [](Saved&) {}},
      {R"({"preferences":{"killSwitch":null,"language":null,"favorites":null}})",
       [](Saved& s) { s.Preferences.Favorites.clear(); }},
      {R"({"preferences":{"favorites":["a",null]}})",
       [](Saved& s) {
         // The array replaces the earlier {"keep"} instead of adding to it, and a null element
         // becomes an empty string.
         s.Preferences.Favorites = {"a", ""};
       }},
      {R"({"preferences":{"productAnalyticsEnabled":true}})",
       [](Saved& s) { s.Preferences.ProductAnalyticsEnabled = true; }},
      {R"({"deviceId":"a","deviceId":"b"})", [](Saved& s) { s.DeviceID = "b"; }},
      {" {\"session\":{\"expires\":null}} \n", [](Saved&) {}},
  };
  for (const auto& c : cases) {
    // Starts from values that differ from a fresh `Saved`, so a decoder that reset the record
    // first would be caught.
    Saved read = defaults;
    auto status = decodeSaved(c.blob, read);
    ASSERT_TRUE(status) << c.blob << ": " << status.error().text;
    Saved expected = defaults;
    c.expect(expected);
    EXPECT_EQ(read, expected) << c.blob;
  }
}

// Types are not converted: 0 is no boolean and 1700000000 is no time. Empty text fails too,
// although a bare null is accepted as an empty record. Just the failure is checked, so callers
// should not rely on what the record holds afterwards.
TEST(SavedBlob, AWrongTypeAnywhereFailsTheWholeRead) {
  const std::string blobs[] = {
      "",
      "{",
      "not json",
      R"({"a":1} trailing)",
      "[]",
      "\"text\"",
      R"({"session":"signed-in"})",
      R"({"session":{"idToken":5}})",
      R"({"session":{"expires":"tomorrow"}})",
      R"({"session":{"expires":1700000000}})",
      R"({"deviceId":42})",
      R"({"analyticsId":false})",
      R"({"preferences":[]})",
      R"({"preferences":{"killSwitch":"yes"}})",
      R"({"preferences":{"productAnalyticsEnabled":0}})",
      R"({"preferences":{"favorites":"de-fra"}})",
      R"({"preferences":{"favorites":["de-fra",7]}})",
      R"({"preferences":{"language":1}})",
  };
  for (const auto& blob : blobs) {
    Saved saved;
    EXPECT_FALSE(decodeSaved(blob, saved)) << blob;
  }
}

}  // namespace
}  // namespace keln
