/*
 * Keeps the page's record behind one mutex and hands it out as copies made under the lock. The
 * mutex is not recursive, so code already inside `locked` must use its Guarded argument and not
 * these methods.
 */
#include "core/app/app_state.h"

namespace keln {

void Guarded::setActionStatus(TunnelState status) {
  page.Status = status;
  // Counts even when the status stays the same: a poll compares counts, not statuses.
  ++run.actionStatusChanges;
}

void Guarded::markStopped() {
  setActionStatus(TunnelState::Disconnected);
  page.Session = Json::object();
  // `wanted` is left as it was; a caller that ends the wish for a tunnel clears it itself.
  run.started = Time{};
}

AppState::AppState(State initial) { guarded_.page = std::move(initial); }

State AppState::page() {
  return locked([](const Guarded& guarded) { return guarded.page; });
}

State AppState::snapshot(std::string_view identity) {
  return locked([&](const Guarded& guarded) {
    State copy = guarded.page;
    copy.Analytics = guarded.analytics.view(copy.Preferences.AnalyticsEnabled, identity);
    return copy;
  });
}

bool AppState::signedIn() {
  return locked([](const Guarded& guarded) { return guarded.page.Authenticated; });
}

std::uint64_t AppState::actionStatusChanges() {
  return locked([](const Guarded& guarded) { return guarded.run.actionStatusChanges; });
}

void AppState::notice(std::string text) {
  locked([&](Guarded& guarded) { guarded.page.Notice = std::move(text); });
}

}  // namespace keln
