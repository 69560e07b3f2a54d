// The page's own usage events, checked against the names the journal knows.
#include <algorithm>
#include <array>

#include "core/telemetry/product_journal.h"

namespace keln {
namespace {

constexpr std::array<std::string_view, 5> trackedScreens = {"login", "connect", "locations", "data", "settings"};

constexpr std::array<std::string_view, 24> trackedOperations = {
    "login",  "register", "google", "logout",         "refresh",         "install",  "settings", "update",
    "quit",   "hide",     "verify", "reset",          "locations",       "data",     "language", "support",
    "top_up", "privacy",  "terms",  "manage_account", "select_location", "favorite", "connect",  "disconnect"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A body that is no object, a missing member and a member of another type all read as empty text.
// Empty text is in neither list, so callers treat it like an unknown name.
std::string textMember(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return {};
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

bool isTrackedOperation(std::string_view name) { return isOneOf(trackedOperations, name); }

void productUI(ProductJournal& journal, const nlohmann::json& body) {
  const auto event = textMember(body, "event");
  ProductFields fields;
  // An unknown screen is left out of the fields without rejecting the event. An "ui_action" with
  // action "connect" and screen "help" is recorded with the action alone.
  if (const auto screen = textMember(body, "screen"); isOneOf(trackedScreens, screen)) fields["screen"] = screen;

  if (event == "ui_action") {
    const auto action = textMember(body, "action");
    if (!isTrackedOperation(action)) return;
    fields["action"] = action;
  } else if (event == "screen_view") {
    // Here the screen is the whole content of the event, so a "screen_view" of "help" is dropped.
    if (!fields.contains("screen")) return;
  } else if (event != "app_background" && event != "app_foreground") {
    return;
  }
  // The event is one of four fixed names by now, and its fields hold only listed values, so no
  // free text from the page gets through.
  journal.record(event, fields);
}

}  // namespace keln
