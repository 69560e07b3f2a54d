/*
 * Readers copy values out under the state lock and leave the generation alone, while `notice`
 * writes through `locked`, which advances it even when the text is unchanged.
 */
#include "core/app/app_state.h"

namespace keln {

void Guarded::setActionStatus(TunnelState status) {
  page.Status = status;
  ++run.actionStatusChanges;
}

void Guarded::markStopped() {
  setActionStatus(TunnelState::Disconnected);
  page.Session = Json::object();
  // `wanted` keeps its value here, so a caller that wants no recovery must clear it itself.
  run.started = Time{};
}

AppState::AppState(State initial) { guarded_.page = std::move(initial); }

State AppState::page() {
  return read([](const Guarded& guarded) { return guarded.page; });
}

AppState::Versioned AppState::snapshot(std::string_view identity) {
  return read([&](const Guarded& guarded) {
    // Reads the field directly, because `generation()` would lock `mu_` again on this thread,
    // which std::mutex forbids.
    Versioned copy{.state = guarded.page, .generation = generation_};
    copy.state.Analytics = guarded.analytics.view(copy.state.Preferences.AnalyticsEnabled, identity);
    return copy;
  });
}

std::uint64_t AppState::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

bool AppState::signedIn() {
  return read([](const Guarded& guarded) { return guarded.page.Authenticated; });
}

std::uint64_t AppState::actionStatusChanges() {
  return read([](const Guarded& guarded) { return guarded.run.actionStatusChanges; });
}

void AppState::notice(std::string text) {
  locked([&](Guarded& guarded) { guarded.page.Notice = std::move(text); });
}

}  // namespace keln
