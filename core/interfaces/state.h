#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/interfaces/analytics_view.h"
#include "core/interfaces/location.h"
#include "core/interfaces/preferences.h"
#include "core/interfaces/tunnel_state.h"
#include "core/interfaces/tunnel_status.h"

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
  // The account views; replaced whole, never changed in place.
  nlohmann::json Quota = nlohmann::json::object();
  nlohmann::json Billing = nlohmann::json::object();
  nlohmann::json Session = nlohmann::json::object();
  TunnelStatus Tunnel;
  TunnelState Status = TunnelState::Disconnected;
  bool Busy = false;
  std::string Operation;
  std::string Error;
  std::string Notice;
  Time LastSync;
};

}  // namespace keln
