#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/app_analytics.h"
#include "core/app/app_state.h"
#include "core/app/values.h"
#include "core/base/context.h"

namespace keln {

// Runs the actions, the page's and the loop's alike, by name from a table, one at a time: an
// action holds the operation lock while it runs. The running action (Busy, Operation and its
// cancel) lives under the state lock, which nests inside the operation lock, never around it.
class Dispatcher {
 public:
  struct Call {
    const Context& context;  // the action's own scope: cancelled by the stopping actions and Close
    std::string_view name;
    const Params& params;  // always an object
  };
  using Handler = std::function<keln::Status(const Call&)>;

  // How an action takes its turn.
  enum class Turn {
    Beside,  // runs at once, beside whatever runs, and shows nothing
    Waits,   // a stopping action: cancels the running one, then waits for the lock
    Tries,   // fails at once while another action runs
  };

  struct Entry {
    std::string_view name;
    Turn turn;
    Handler run;
    // A failure shows the error status and ends the wish for a tunnel, unless the tunnel kept
    // running.
    bool startsTunnel = false;
  };

  Dispatcher(AppState& state, AppAnalytics& analytics, std::vector<Entry> table);

  keln::Status run(const Context& context, std::string_view name, const std::optional<nlohmann::json>& params);
  // Cancels the running action's scope, if one runs.
  void cancelRunning();
  // Cancels the running action when it is `name`.
  void cancelIfRunning(std::string_view name);

 private:
  const Entry& find(std::string_view name) const;
  keln::Status take(const Context& context, const Entry& entry, std::string_view name, const Params& params);
  void finish(const Entry& entry, const keln::Status& outcome);

  AppState& state_;
  AppAnalytics& analytics_;
  const std::vector<Entry> table_;
  const Entry unknown_;
  std::mutex op_;  // the operation lock
};

}  // namespace keln
