#pragma once

#include <optional>
#include <string_view>

#include "core/http/types.h"
#include "tools/dev-service/world.h"

namespace keln::dev {

// The systems behind the one HTTPS listener, told apart by the Host header's name.
enum class Site { Api, Identity, SecureToken, Website, AuthDomain };

std::optional<Site> siteOf(std::string_view hostHeader);
// The name a fault uses for the site.
std::string_view faultHostOf(Site site);

// The HTTPS listener's handler: logs the request, answers an injected fault if one matches,
// otherwise passes the request to its site.
http::Response handleOutsideWorld(World& world, http::Request& request);

}  // namespace keln::dev
