#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keln {

struct AnalyticsEvent {
  std::uint64_t Sequence = 0;
  std::string Name;
  nlohmann::json Params = nlohmann::json::object();  // string keys to strings or bools
};

// What the page's analytics relay forwards: the kept events under the client's identity.
struct AnalyticsView {
  std::string ClientID;
  std::vector<AnalyticsEvent> Events;  // oldest first
};

}  // namespace keln
