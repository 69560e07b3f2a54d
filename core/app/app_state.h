#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/app/ui_analytics.h"
#include "core/base/time.h"
#include "core/interfaces/state.h"

namespace keln {

namespace testing {
class AppPeer;
}

// The tunnel run the supervision follows.
struct TunnelRun {
  bool wanted = false;  // the user wants a tunnel: a drop then shows recovery
  Time started;         // when the run began, as far as we know; zero when none
  // Counts the statuses actions set, so a poll can tell whether one came while it waited.
  std::uint64_t actionStatusChanges = 0;
};

// Everything the state lock guards. The page reads one snapshot taken in one step, so what must
// change together with it lives here too, each part's own member:
struct Guarded {
  State page;                          // what Snapshot copies
  TunnelRun run;                       // the supervision's
  UiAnalytics analytics;               // the analytics', dropped in the step the preference goes off
  std::function<void()> cancelAction;  // the dispatch's: ends the running action; empty when none

  // An action's own status: polls asked before it leave it alone.
  void setActionStatus(TunnelState status);
  // The tunnel stopped by an action: disconnected, no session, no run to follow.
  void markStopped();
};

// The state lock and what it guards. Only `locked` hands out the Guarded record, so a function
// that takes one runs under the lock. Nothing here can reach the host or the network; the
// callers keep their waits outside the lock (the default-location save of a refresh aside).
class AppState {
 public:
  explicit AppState(State initial);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Every call counts as a change (see `generation`), whatever `change` does.
  template <std::invocable<Guarded&> Change>
  decltype(auto) locked(Change&& change) {
    std::lock_guard lock(mu_);
    ++generation_;
    return std::invoke(std::forward<Change>(change), guarded_);
  }

  // A copy of the page's state, without the analytics view.
  State page();
  // A copy with the UI analytics under the client's `identity`, and the generation it was taken at.
  struct Versioned {
    State state;
    std::uint64_t generation;
  };
  Versioned snapshot(std::string_view identity);
  // Moves on with every access that may change what the lock guards, and never comes back, so a
  // copy taken at one generation stands for the state as long as the generation stays.
  std::uint64_t generation();
  bool signedIn();
  std::uint64_t actionStatusChanges();
  void notice(std::string text);

 private:
  friend class testing::AppPeer;

  // Reads under the lock without counting as a change.
  template <std::invocable<const Guarded&> Read>
  decltype(auto) read(Read&& reader) {
    std::lock_guard lock(mu_);
    return std::invoke(std::forward<Read>(reader), std::as_const(guarded_));
  }

  std::mutex mu_;
  Guarded guarded_;
  std::uint64_t generation_ = 0;
};

}  // namespace keln
