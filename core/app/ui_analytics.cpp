/*
 * Keeps a bounded queue of events, numbering each one as it is stored and dropping the oldest once
 * there are more than 64.
 */
#include "core/app/ui_analytics.h"

namespace keln {

void UiAnalytics::track(bool enabled, std::string name, Json params) {
  if (!enabled) return;
  if (!params.is_object()) params = Json::object();
  events_.push_back({++sequence_, std::move(name), std::move(params)});
  while (events_.size() > window) events_.pop_front();
}

std::optional<AnalyticsView> UiAnalytics::view(bool enabled, std::string_view identity) const {
  if (!enabled || identity.empty()) return std::nullopt;
  return AnalyticsView{std::string(identity), events()};
}

}  // namespace keln
