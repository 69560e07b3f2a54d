#pragma once

#include <string>

#include "core/account/client.h"
#include "core/app/app_analytics.h"
#include "core/app/app_options.h"
#include "core/app/app_state.h"
#include "core/app/supervisor.h"
#include "core/app/values.h"
#include "core/interfaces/platform.h"

namespace keln {

// The actions that start and stop the tunnel and install its extension. The run they start or
// end is the supervision's, under the state lock.
class TunnelActions {
 public:
  TunnelActions(Client& client, Platform& platform, AppState& state, AppAnalytics& analytics, Supervisor& supervisor,
                const AppOptions& options);

  keln::Status connect(const Context& context, const Params& params);
  keln::Status disconnect();
  keln::Status install();
  // Stops the tunnel for good: no recovery, then the host's disconnect.
  keln::Status stop();

 private:
  keln::Status requestTunnel(const Context& context, const State& snapshot, const std::string& location);

  Client& client_;
  Platform& platform_;
  AppState& state_;
  AppAnalytics& analytics_;
  Supervisor& supervisor_;
  const AppOptions& options_;
};

}  // namespace keln
