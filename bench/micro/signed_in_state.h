#pragma once

#include <string>

#include "core/interfaces/state.h"

namespace keln::bench {

// The backend's answers behind a signed-in user's state, as a service with a few dozen
// locations sends them.
struct BackendAnswers {
  std::string locations;  // GET /vpn/locations
  std::string quota;      // GET /me/quota
  std::string billing;    // GET /billing/state
  std::string session;    // GET /vpn/session
};
const BackendAnswers& backendAnswers();

// A signed-in, connected user's state: the locations, quota, billing and session views made
// from those answers by the application's own readers, a running tunnel, a few favourites and
// a window of analytics events.
State signedInState();

// The state right after start-up: nobody signed in, nothing fetched.
State signedOutState();

// The host's answer to a "status" poll of a running tunnel, one bridge line.
std::string runningTunnelStatusLine(std::uint64_t id);

}  // namespace keln::bench
