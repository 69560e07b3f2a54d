/*
 * Sends parameter objects to the "settings" action and compares the Snapshot, the saved client
 * state and the host calls afterwards. The tests fix an order of work: check the whole request,
 * switch the host, save, then publish the new preferences. A failure therefore leaves the later
 * steps undone, and the preferences on show do not run ahead of the saved ones.
 */
#include "tests/core/app/app_fixture.h"

namespace keln::testing {
namespace {

class SettingsTest : public AppTest {
 protected:
  void SetUp() override {
    build(true, R"({"language":"uk","location":"nl-ams"})");
    // Loads the location list, against which a requested location is checked; de-fra is accepted
    // below and xx is refused.
    ASSERT_TRUE(app->Refresh(Context::background()));
  }
  keln::Status settings(nlohmann::json params) { return act("settings", std::move(params)); }
};

TEST_F(SettingsTest, InvalidKeysChangeNothing) {
  // One bad key rejects the whole request. The valid keys beside it show this: startWithWindows
  // next to location xx must not reach the host, and autoConnect next to language xx must not be
  // saved.
  struct Case {
    nlohmann::json params;
    const char* error;
  } cases[] = {
      {{{"language", "UK"}}, "Invalid language preference"},
      {{{"language", "uk-UA"}}, "Invalid language preference"},
      {{{"language", "in"}}, "Invalid language preference"},
      {{{"language", ""}}, "Invalid language preference"},
      {{{"language", 7}}, "Invalid language preference"},
      {{{"language", "xx"}, {"autoConnect", true}}, "Invalid language preference"},
      {{{"location", "xx"}, {"startWithWindows", true}}, "Невідома локація."},
      {{{"location", 3}}, "Невідома локація."},
      {{{"productAnalyticsEnabled", "yes"}, {"autoReconnect", false}}, "Invalid analytics preference"},
  };
  const auto before = client->Saved().Preferences;
  // Counted after SetUp, so saves made there do not matter. The counter also catches a save that
  // writes the same values again, which comparing preferences would miss.
  const auto saves = store->saves();
  for (const auto& c : cases) {
    const auto outcome = settings(c.params);
    ASSERT_FALSE(outcome) << c.params.dump();
    EXPECT_EQ(outcome.error().text, c.error) << c.params.dump();
  }
  EXPECT_EQ(client->Saved().Preferences, before);
  EXPECT_EQ(app->Snapshot().Preferences, before);
  EXPECT_EQ(store->saves(), saves);
  EXPECT_TRUE(platform.calls().empty());
}

TEST_F(SettingsTest, ValuesAreReadByTheirRules) {
  // Ids loc0 to loc59 overrun the limit on favorites; the first fifty are kept, so the last one
  // left is loc49.
  nlohmann::json sixty = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) sixty.push_back("loc" + std::to_string(i));
  // Wrong types are not always refused. A string for favorites gives an empty list, the number in
  // {1, "a", "a"} is dropped while the duplicate stays, and "yes" for autoReconnect reads as
  // false. An unknown key is ignored. The rows run in turn on one app, so each check looks only at
  // what its own request sets.
  struct Case {
    nlohmann::json params;
    std::function<bool(const Preferences&)> holds;
  } cases[] = {
      {{{"language", "en"}}, [](auto& p) { return p.Language == "en"; }},
      {{{"language", "system"}}, [](auto& p) { return p.Language == "system"; }},
      {{{"favorites", sixty}}, [](auto& p) { return p.Favorites.size() == 50 && p.Favorites.back() == "loc49"; }},
      {{{"favorites", {1, "a", "a"}}},
       [](auto& p) {
         return p.Favorites == std::vector<std::string>{"a", "a"};
       }},
      {{{"favorites", "a"}}, [](auto& p) { return p.Favorites.empty(); }},
      {{{"autoReconnect", "yes"}}, [](auto& p) { return !p.AutoReconnect; }},
      {{{"killSwitch", false}, {"minimizeToTray", false}}, [](auto& p) { return !p.KillSwitch && !p.MinimizeToTray; }},
      {{{"productAnalyticsEnabled", false}}, [](auto& p) { return p.ProductAnalyticsEnabled == false; }},
      {{{"location", "de-fra"}, {"unknown", 1}}, [](auto& p) { return p.Location == "de-fra"; }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings(c.params)) << c.params.dump();
    EXPECT_TRUE(c.holds(app->Snapshot().Preferences)) << c.params.dump();
    EXPECT_TRUE(c.holds(client->Saved().Preferences)) << c.params.dump();
  }
}

TEST_F(SettingsTest, KillSwitchIsRefusedWhileTheTunnelRuns) {
  platform.setStatus(hostTunnel(true, true));
  // The poll brings the running tunnel into the app's state before the change is asked for.
  pollTunnel(*app);
  const auto outcome = settings({{"killSwitch", true}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "Відключіть VPN перед зміною захисту.");
}

TEST_F(SettingsTest, HostSwitchesComeBeforeTheSave) {
  ASSERT_TRUE(settings({{"startWithWindows", true}, {"autoReconnect", false}}));
  // The whole call list is compared, so both the order and the absence of further host calls
  // count.
  EXPECT_EQ(platform.calls(), (std::vector<std::string>{"startup on", "recovery off"}));
  EXPECT_TRUE(client->Saved().Preferences.StartWithWindows);

  platform.failing("startup", "login item refused");
  const auto outcome = settings({{"startWithWindows", false}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "login item refused");
  // The value is still true from the first request. Saving before asking the host would have
  // stored a setting that the host refused.
  EXPECT_TRUE(client->Saved().Preferences.StartWithWindows);
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldPreferences) {
  // A change that could not be stored must not show in the Snapshot either, since it would be gone
  // when the saved state is next loaded.
  store->failSaves(true);
  ASSERT_FALSE(settings({{"autoConnect", true}}));
  EXPECT_FALSE(app->Snapshot().Preferences.AutoConnect);
}

TEST_F(SettingsTest, LocationChangeIsRecordedOnlyWhenItChanges) {
  // nl-ams is already the stored location, so this request succeeds without an event. The next one
  // changes two things and records two events, the setting before the location.
  ASSERT_TRUE(settings({{"location", "nl-ams"}}));
  ASSERT_TRUE(settings({{"location", "de-fra"}, {"autoConnect", true}}));
  std::vector<std::string> seen;
  for (const auto& event : productEvents()) {
    if (event["event"] == "location_selected") seen.push_back(event["fields"]["location_id"]);
    // The enabled field holds text, "true" or "false", not a JSON boolean, so it is read as a
    // string.
    if (event["event"] == "setting_changed")
      seen.push_back(event["fields"]["setting"].get<std::string>() + "=" +
                     event["fields"]["enabled"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"autoConnect=true", "de-fra"}));
}

}  // namespace
}  // namespace keln::testing
