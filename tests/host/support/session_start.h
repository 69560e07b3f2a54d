#pragma once

#include <future>
#include <memory>

#include "host/platform/tunnel_session.h"
#include "tests/support/eventually.h"

namespace keln::host::testing {

// Starts the session and waits for its acceptance or refusal, whichever thread reports it; a
// session that never answers fails the start.
inline SystemStatus startSession(TunnelSession& session, const StartOptions& options) {
  auto outcome = std::make_shared<std::promise<SystemStatus>>();
  auto answered = outcome->get_future();
  session.start(options, [outcome](SystemStatus accepted) { outcome->set_value(std::move(accepted)); });
  if (answered.wait_for(keln::testing::patience) != std::future_status::ready) {
    return std::unexpected(SystemError{"test", 0, "the start was never answered"});
  }
  return answered.get();
}

}  // namespace keln::host::testing
