/*
 * Changes preferences in stages: each key is checked and applied to a copy, the host is switched,
 * the client saves the copy, and only then are the page's state and the analytics told. An error
 * at any stage returns at once, so the page never shows preferences that were not saved. The
 * analytics calls that depend on the new preferences come after the state has been updated.
 */
#include "core/app/settings_action.h"

#include <algorithm>
#include <array>

#include "core/i18n/languages.h"

namespace keln {
namespace {

constexpr std::size_t mostFavorites = 50;

// The switches the user flips one at a time; each is reported when it arrives.
constexpr std::array<std::string_view, 5> trackedSwitches = {"autoConnect", "autoReconnect", "startWithWindows",
                                                             "minimizeToTray", "killSwitch"};

// Anything but a boolean reads as off: the string "true" and the number 1 both give false.
bool flag(const Json& value) { return value.is_boolean() && value.get<bool>(); }

std::vector<std::string> favorites(const Json& value) {
  std::vector<std::string> list;
  for (const auto& element : arrayOf(value)) {
    // The limit counts kept strings, not elements, so skipped values of other types take no place.
    // Duplicates are kept.
    if (list.size() == mostFavorites) break;
    if (element.is_string()) list.push_back(element.get<std::string>());
  }
  return list;
}

bool listedLocation(const std::vector<Location>& locations, const Json& value) {
  return value.is_string() && std::ranges::any_of(locations, [&](const Location& location) {
           return location.ID == value.get_ref<const std::string&>();
         });
}

// Applies one key to `next`; an error leaves the caller to drop `next` whole.
keln::Status applyKey(const std::string& key, const Json& value, const State& snapshot, Preferences& next) {
  if (key == "language") {
    if (!value.is_string() || !i18n::ValidPreference(value.get_ref<const std::string&>())) {
      return fail("Invalid language preference");
    }
    next.Language = value.get<std::string>();
  } else if (key == "location") {
    if (!listedLocation(snapshot.Locations, value)) return fail("Невідома локація.");
    next.Location = value.get<std::string>();
  } else if (key == "favorites") {
    next.Favorites = favorites(value);
  } else if (key == "killSwitch") {
    // Refused by the mere presence of the key while the tunnel runs, even when the value would
    // stay the same.
    if (snapshot.Tunnel.Running) return fail("Відключіть VPN перед зміною захисту.");
    next.KillSwitch = flag(value);
  } else if (key == "productAnalyticsEnabled") {
    // Stricter than `flag`: a value that isn't a boolean is an error here and not a silent "off".
    if (!value.is_boolean()) return fail("Invalid analytics preference");
    next.ProductAnalyticsEnabled = value.get<bool>();
  } else if (key == "autoConnect") {
    next.AutoConnect = flag(value);
  } else if (key == "autoReconnect") {
    next.AutoReconnect = flag(value);
  } else if (key == "minimizeToTray") {
    next.MinimizeToTray = flag(value);
  } else if (key == "analyticsEnabled") {
    next.AnalyticsEnabled = flag(value);
  } else if (key == "startWithWindows") {
    next.StartWithWindows = flag(value);
  }
  return {};
}

}  // namespace

SettingsAction::SettingsAction(Client& client, Platform& platform, AppState& state, AppAnalytics& analytics)
    : client_(client), platform_(platform), state_(state), analytics_(analytics) {}

keln::Status SettingsAction::run(const Params& params) {
  // One copy serves the whole run, so every key is judged against the same locations and tunnel
  // state.
  const auto snapshot = state_.page();
  const auto before = snapshot.Preferences;
  auto next = before;
  for (const auto& [key, value] : params.items()) {
    if (auto applied = applyKey(key, value, snapshot, next); !applied) return applied;
  }
  if (auto switched = switchHost(params, next); !switched) return switched;
  if (auto saved = client_.Preferences(next); !saved) return saved;
  report(params, before, next);
  return {};
}

// The host keeps its own copies of two preferences: the login item and tunnel recovery.
keln::Status SettingsAction::switchHost(const Params& params, const Preferences& next) {
  // Asked by the key's presence and not by comparing values, so sending the same setting again
  // passes it to the host again.
  if (params.contains("startWithWindows")) {
    if (auto switched = platform_.Startup(next.StartWithWindows); !switched) return switched;
  }
  if (params.contains("autoReconnect")) {
    // Recovery is optional for a host; one that doesn't implement it is skipped without an error.
    if (auto* recovery = dynamic_cast<RecoverySwitch*>(&platform_)) {
      if (auto switched = recovery->Recovery(next.AutoReconnect); !switched) return switched;
    }
  }
  return {};
}

void SettingsAction::report(const Params& params, const Preferences& before, const Preferences& after) {
  for (const auto& key : {"killSwitch", "autoConnect", "autoReconnect", "minimizeToTray", "startWithWindows",
                          "productAnalyticsEnabled"}) {
    const auto& value = member(params, key);
    // Needs a real boolean, unlike the UI event below: {"autoConnect": "yes"} records nothing here
    // but is tracked there as off.
    if (value.is_boolean())
      analytics_.record("setting_changed", {{"setting", key}, {"enabled", value ? "true" : "false"}});
  }
  if (const auto& consent = member(params, "productAnalyticsEnabled"); consent.is_boolean()) {
    analytics_.consent(consent.get<bool>());
  }
  if (auto* languages = dynamic_cast<LanguageSwitch*>(&platform_)) {
    // The save has already succeeded, so a host that can't change its language doesn't fail the
    // action.
    [[maybe_unused]] auto ignored = languages->SetLanguage(after.Language);
  }
  // Replacing the preferences and clearing the events in one step leaves no moment when the switch
  // is off but old events are still visible.
  state_.locked([&](Guarded& guarded) {
    guarded.page.Preferences = after;
    if (!after.AnalyticsEnabled) guarded.analytics.clear();
  });
  // Must follow the step above: `track` reads the preference from the state, and before the update
  // it would still find analytics off.
  if (!before.AnalyticsEnabled && after.AnalyticsEnabled) analytics_.track("app_open");
  if (before.Language != after.Language) {
    analytics_.track("language_changed", {{"language_preference", after.Language}});
  }
  for (const auto key : trackedSwitches) {
    // Reported whenever the key is sent, changed or not, while language and location are reported
    // only on a real change.
    if (params.contains(key)) {
      analytics_.track("setting_changed", {{"setting", key}, {"enabled", flag(member(params, key))}});
    }
  }
  // Compares the values themselves, so choosing the current location again sends neither event.
  if (before.Location != after.Location) {
    analytics_.record("location_selected", {{"location_id", after.Location}});
    analytics_.track("select_item", {{"content_type", "vpn_location"}, {"item_id", after.Location}});
  }
}

}  // namespace keln
