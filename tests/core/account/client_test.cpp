// The client as owner of the persisted record: start-up, preferences, sign-out, caches.
#include <gtest/gtest.h>

#include "core/account/client.h"
#include "tests/core/account/stand_ins.h"

namespace keln {
namespace {

using testing::MemoryStore;

const std::string unreadable =
    "Не вдалося прочитати захищені налаштування. Відновіть файл з резервної копії або скиньте його вручну.";

// Returns the failure instead of asserting, so tests can examine refused start-ups. The client
// keeps using the store it is given, so the store must outlive it.
Result<std::unique_ptr<Client>> build(Store& store) {
  auto http = http::Client::create({});
  if (!http) return std::unexpected(http.error());
  return NewClient(store, "macos-candidate", {"http://127.0.0.1:9", "", "", ""}, std::move(*http));
}

std::unique_ptr<Client> built(Store& store) {
  // gtest's ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
  // null is returned. error() is read only when the check fails.
  auto client = build(store);
  EXPECT_TRUE(client) << client.error().text;
  return client ? std::move(*client) : nullptr;
}

// parse throws on invalid text, so a store that holds no valid record fails the test.
nlohmann::json savedJson(const MemoryStore& store) { return nlohmann::json::parse(store.blob()); }

TEST(ClientRecord, NothingStoredGivesDefaultsAndSavesNothing) {
  MemoryStore store;
  auto client = built(store);
  const auto saved = client->Saved();
  EXPECT_EQ(saved.DeviceID, "macos-candidate");
  EXPECT_TRUE(saved.Session.RefreshToken.empty());
  EXPECT_TRUE(saved.Session.Expires.isZero());
  EXPECT_EQ(saved.Preferences, Preferences());
  EXPECT_EQ(client->Language(), "en");
  // The candidate identifier is in use but not yet written; it reaches the store with the first
  // save made for another reason.
  EXPECT_EQ(store.saves(), 0);
}

TEST(ClientRecord, StoredValuesWinOverDefaultsAndTheCandidate) {
  MemoryStore store(R"({"deviceId":"macos-stored","analyticsId":"ga-7","preferences":{"autoConnect":true}})");
  auto client = built(store);
  const auto saved = client->Saved();
  EXPECT_EQ(saved.DeviceID, "macos-stored");
  EXPECT_TRUE(saved.Preferences.AutoConnect);
  // The stored preferences name only autoConnect. Members that are missing take their defaults,
  // and this one defaults to true.
  EXPECT_TRUE(saved.Preferences.KillSwitch);
  EXPECT_EQ(client->AnalyticsIdentity(), "ga-7");

  // An empty stored identifier counts as none, so the candidate is used.
  MemoryStore emptyId(R"({"deviceId":""})");
  EXPECT_EQ(built(emptyId)->Saved().DeviceID, "macos-candidate");
}

TEST(ClientRecord, LanguagesThatAreNotPreferencesBecomeSystem) {
  // The match is exact: "uk-UA" is not shortened to "uk" and "EN" is not lowered. An unknown
  // language is replaced and the record still loads, unlike a value of the wrong type.
  const struct {
    std::string stored;
    std::string kept;
  } cases[] = {{"EN", "system"}, {"in", "system"}, {"", "system"}, {"uk-UA", "system"},
               {"fr", "system"}, {"uk", "uk"},     {"id", "id"},   {"system", "system"}};
  for (const auto& c : cases) {
    MemoryStore store(R"({"preferences":{"language":")" + c.stored + R"("}})");
    EXPECT_EQ(built(store)->Saved().Preferences.Language, c.kept) << c.stored;
  }
}

TEST(ClientRecord, LanguageResolvesThePreferenceAgainstTheHostsLanguages) {
  MemoryStore store;
  auto client = built(store);
  // The host's list is tried in order: "fr-FR" has no supported language and is passed over, then
  // "de_AT" gives "de". The underscore is accepted as a separator too.
  client->setSystemLanguages([] { return std::vector<std::string>{"fr-FR", "de_AT"}; });
  EXPECT_EQ(client->Language(), "de");
  auto preferences = client->Saved().Preferences;
  // An explicit preference wins over the host's languages, which are still set here.
  preferences.Language = "zh";
  ASSERT_TRUE(client->Preferences(preferences));
  EXPECT_EQ(client->Language(), "zh");
}

TEST(ClientRecord, LoadFailuresAndUnreadableBlobsStopTheClient) {
  MemoryStore failing;
  // A store that cannot be read passes its own message on, while a blob that was read but makes no
  // sense gets the general text.
  failing.failLoads("keychain locked");
  auto refused = build(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "keychain locked");

  // Broken JSON, a value that is not an object and a member of the wrong type, 1 for a boolean,
  // each stop the client. Falling back to defaults would let the next save overwrite the user's
  // record.
  for (const std::string blob : {"{", "[]", R"({"preferences":{"killSwitch":1}})"}) {
    MemoryStore store(blob);
    auto client = build(store);
    ASSERT_FALSE(client) << blob;
    EXPECT_EQ(client.error().text, unreadable) << blob;
  }
}

TEST(ClientRecord, PreferencesNeverStoreAnalyticsConsent) {
  MemoryStore store(R"({"analyticsId":"ga-7"})");
  auto client = built(store);
  // Asks for consent to be switched on. The save must succeed yet store false and drop the
  // analytics identifier, while the separate product analytics choice and the favourites are kept
  // as given.
  Preferences wanted;
  wanted.AnalyticsEnabled = true;
  wanted.Favorites = {"de-fra"};
  wanted.ProductAnalyticsEnabled = false;
  ASSERT_TRUE(client->Preferences(wanted));

  const auto blob = savedJson(store);
  EXPECT_FALSE(blob.contains("analyticsId"));
  EXPECT_EQ(blob["preferences"]["analyticsEnabled"], false);
  EXPECT_EQ(blob["preferences"]["productAnalyticsEnabled"], false);
  EXPECT_EQ(blob["preferences"]["favorites"], nlohmann::json::array({"de-fra"}));
  EXPECT_EQ(blob["deviceId"], "macos-candidate");  // the first save keeps the candidate
  // Memory must agree with the store, so the identifier and the flag are checked there as well.
  EXPECT_EQ(client->AnalyticsIdentity(), "");
  EXPECT_FALSE(client->Saved().Preferences.AnalyticsEnabled);
}

TEST(ClientRecord, AFailedPreferencesSaveRollsEverythingBack) {
  MemoryStore store(R"({"analyticsId":"ga-7","preferences":{"language":"uk","location":"de-fra"}})");
  auto client = built(store);
  // Saved() returns a copy, so this remains the old state for comparison after the failed change.
  const auto before = client->Saved();
  store.failSaves(true);
  Preferences wanted;
  wanted.Language = "de";
  wanted.Location = "us-nyc";
  auto status = client->Preferences(wanted);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "the host refused to save");
  EXPECT_EQ(client->Saved(), before);
  EXPECT_EQ(client->Language(), "uk");
  // Storing preferences normally clears this identifier, so the rollback has to bring it back
  // along with the preferences.
  EXPECT_EQ(client->AnalyticsIdentity(), "ga-7");
}

TEST(ClientRecord, SignOutForgetsOnlyTheSession) {
  MemoryStore store(testing::signedInBlob(3600));
  auto client = built(store);
  // Begins from a complete signed-in record and changes a preference, so there is something
  // besides the session that signing out must keep.
  auto preferences = client->Saved().Preferences;
  preferences.Favorites = {"us-nyc"};
  ASSERT_TRUE(client->Preferences(preferences));
  ASSERT_TRUE(client->SignOut());
  const auto blob = savedJson(store);
  // The session is written as a full object with empty texts and the zero time, not removed from
  // the record.
  EXPECT_EQ(blob["session"],
            nlohmann::json::parse(
                R"({"idToken":"","refreshToken":"","uid":"","email":"","expires":"0001-01-01T00:00:00Z"})"));
  EXPECT_EQ(blob["deviceId"], "macos-stored");
  EXPECT_EQ(client->Saved().Preferences.Favorites, std::vector<std::string>{"us-nyc"});

  // A failed save still leaves the session forgotten in memory.
  MemoryStore failing(testing::signedInBlob(3600));
  auto other = built(failing);
  failing.failSaves(true);
  // The failure is reported, but the old session is not restored: unlike a preferences change,
  // signing out is not rolled back.
  EXPECT_FALSE(other->SignOut());
  EXPECT_TRUE(other->Saved().Session.RefreshToken.empty());
}

TEST(ClientRecord, SavedHandsOutACopy) {
  MemoryStore store(R"({"preferences":{"favorites":["de-fra"]}})");
  auto client = built(store);
  auto copy = client->Saved();
  // Both an added element and a changed one are tried, since sharing the list with the client
  // would let either through.
  copy.Preferences.Favorites.push_back("us-nyc");
  copy.Preferences.Favorites[0] = "changed";
  EXPECT_EQ(client->Saved().Preferences.Favorites, std::vector<std::string>{"de-fra"});
}

// Runs the same change through each way it can fail, then lets it succeed. Each step relies on the
// session left by the one before.
TEST(ClientRecord, StoringASessionRollsBackOnlyWhenAsked) {
  MemoryStore store(testing::signedInBlob(3600));
  auto client = built(store);
  const auto before = client->Saved().Session;
  Session next{"new-id", "new-refresh", "u2", "b@example.com", Time::now()};
  store.failSaves(true);

  EXPECT_FALSE(client->storeSession(next, OnSaveFailure::RestorePrevious));
  EXPECT_EQ(client->Saved().Session, before);

  const int saves = store.saves();
  // The check passed as the last argument runs before anything is changed. When it refuses, its
  // error is returned and the old session stays, even with KeepNew, which applies to failed saves
  // only.
  auto refused = client->storeSession(next, OnSaveFailure::KeepNew, [] { return fail("too late"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "too late");
  EXPECT_EQ(client->Saved().Session, before);
  EXPECT_EQ(store.saves(), saves) << "a refused check saves nothing";

  // With KeepNew the call still reports the failed save, yet memory holds the new session while
  // the store keeps the old one.
  EXPECT_FALSE(client->storeSession(next, OnSaveFailure::KeepNew));
  EXPECT_EQ(client->Saved().Session, next);

  store.failSaves(false);
  Session last = next;
  last.UID = "u3";
  ASSERT_TRUE(client->storeSession(last, OnSaveFailure::RestorePrevious));
  // Read from the store and not from the client, to show that the session was really written.
  EXPECT_EQ(savedJson(store)["session"]["uid"], "u3");
}

}  // namespace
}  // namespace keln
