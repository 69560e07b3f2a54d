#pragma once

#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

inline constexpr std::string_view websiteOrigin = "https://keln.test";

// keln.test and www.keln.test: the release manifest, the Google sign-in page and the two
// calls it makes, the analytics relay page and what it forwards, and the plain pages.
http::Response handleWebsite(World& world, const http::Request& request);

}  // namespace keln::dev
