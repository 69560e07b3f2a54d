#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/account/client.h"
#include "core/app/app_analytics.h"
#include "core/app/app_options.h"
#include "core/app/app_state.h"
#include "core/app/background_tasks.h"
#include "core/base/context.h"
#include "core/interfaces/controller.h"
#include "core/interfaces/platform.h"

namespace keln {

// Follows the tunnel: polls the host and turns its answer into the connection status, and runs
// the background loop, a poll every few seconds and the account refresh every minute. The loop
// asks for its refreshes and connects as the page does, through `app`.
//
// Its data (TunnelRun) lives under the state lock, beside the status it decides.
class Supervisor {
 public:
  struct Loop {
    Controller& app;
    BackgroundTasks& tasks;
    const Context& lifetime;  // the loop and the actions it starts end with it
  };

  Supervisor(Platform& platform, Client& client, AppState& state, AppAnalytics& analytics, const AppOptions& options,
             Loop loop);

  // Asks the host for the tunnel and applies the answer, unless an action set the status while
  // the host was asked.
  void poll();
  // A poll, then the start-up refresh and connect, then the tickers until the lifetime ends.
  void run();

 private:
  void applyTunnel(Guarded& guarded, const TunnelStatus& tunnel) const;
  void tick(Clock::TimePoint now, Clock::TimePoint& nextPoll, Clock::TimePoint& nextRefresh);
  void startAction(std::string name, std::optional<std::chrono::milliseconds> deadline);

  Platform& platform_;
  Client& client_;
  AppState& state_;
  AppAnalytics& analytics_;
  const AppOptions& options_;
  const Loop loop_;
};

}  // namespace keln
