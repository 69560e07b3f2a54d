#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account/preferences.h"
#include "app/locations.h"
#include "app/ui_analytics.h"
#include "app/values.h"
#include "base/time.h"
#include "bridge/tunnel_status.h"

namespace keln {

// Everything the page shows; the page reads copies of it.
struct State {
  std::string Platform;  // written only when not empty
  std::string Version;
  std::optional<AnalyticsView> Analytics;
  std::string Language;
  bool Authenticated = false;
  std::string Email;
  keln::Preferences Preferences;
  std::vector<keln::Location> Locations;
  // The account views (views.h); replaced whole, never changed in place.
  Json Quota = Json::object();
  Json Billing = Json::object();
  Json Session = Json::object();
  TunnelStatus Tunnel;
  std::string Status = "disconnected";
  bool Busy = false;
  std::string Operation;
  std::string Error;
  std::string Notice;
  Time LastSync;
};

// The state's JSON: members in declaration order, arrays never null, views always objects.
std::string stateJson(const State& state);

}  // namespace keln
