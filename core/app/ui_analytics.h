#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/values.h"
#include "core/interfaces/analytics_view.h"

namespace keln {

// The most recent UI analytics events, kept for the page's relay to forward. The relay
// forwards every event numbered above the last one it sent, so numbers only grow within a
// run, and a lost event never uses one up.
//
// Not locked itself: the owner guards it with the same lock as the preference that decides
// whether events are kept, so switching the consent off and dropping the events is one step.
class UiAnalytics {
 public:
  static constexpr std::size_t window = 64;

  // Keeps the event when `enabled` (the user's analyticsEnabled preference); otherwise it is
  // lost. `params` that are not an object count as none.
  void track(bool enabled, std::string name, Json params = Json::object());

  // Drops every kept event; numbering continues where it was.
  void clear() { events_.clear(); }

  std::vector<AnalyticsEvent> events() const { return {events_.begin(), events_.end()}; }

  // What the state shows: the events under the client's analytics identity, only while the
  // preference is on and the identity is known.
  std::optional<AnalyticsView> view(bool enabled, std::string_view identity) const;

 private:
  std::uint64_t sequence_ = 0;
  std::deque<AnalyticsEvent> events_;
};

}  // namespace keln
