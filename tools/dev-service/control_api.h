#pragma once

#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

// The plain-HTTP control API tests use to set up and inspect the world (see README.md).
// Only requests addressed to 127.0.0.1 or localhost are served, so a web page cannot reach it
// through a rebound DNS name.
http::Response handleControl(World& world, const http::Request& request);

}  // namespace keln::dev
