#pragma once

#include "core/account/client.h"

namespace keln {

// When the tunnel comes up or goes down, connections opened over the old route may hang. A client
// that reports the macOS platform drops its idle ones then, so the next request opens a fresh one.
void dropIdleConnections(Client& client);

}  // namespace keln
