#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/preferences.h"
#include "base/time.h"
#include "bridge/tunnel_status.h"

namespace keln {

struct Location {
  std::string ID;
  std::string Country;
  std::string Code;
  std::string City;
  std::string Region;  // empty for recommended locations
  bool Recommended = false;

  friend bool operator==(const Location&, const Location&) = default;
};

struct AnalyticsEvent {
  std::uint64_t Sequence = 0;
  std::string Name;
  nlohmann::json Params = nlohmann::json::object();
};

struct AnalyticsView {
  std::string ClientID;
  std::vector<AnalyticsEvent> Events;
};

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
  nlohmann::json Quota = nlohmann::json::object();
  nlohmann::json Billing = nlohmann::json::object();
  nlohmann::json Session = nlohmann::json::object();
  TunnelStatus Tunnel;
  std::string Status = "disconnected";
  bool Busy = false;
  std::string Operation;
  std::string Error;
  std::string Notice;
  Time LastSync;
};

// The state's JSON: members in declaration order, arrays never null.
std::string stateJson(const State& state);

}  // namespace keln
