#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/url.h"

namespace keln::host {

// The host reads every URL as a browser loads it (UrlReading::AsLoaded): what it checks is what
// the web view or the desktop will load.

// The page address the core announces: http://127.0.0.1:PORT/ followed by a 64-character
// secret path and a closing "/". None when `url` is anything else.
std::optional<UrlParts> checkReadyUrl(std::string_view url);

// A page of the service's website for the user's browser: https, one of the website's two host
// names, no user name or password and no explicit port. None when `url` is anything else.
std::optional<UrlParts> checkOpenUrl(std::string_view url, const std::array<std::string, 2>& websiteHosts);

// Keeps the web view on the core's page: same scheme, host and port as `base`, and a path under
// its path. Nothing is allowed before the core's page is known.
bool allowsNavigation(const std::optional<std::string>& url, const std::optional<UrlParts>& base);

}  // namespace keln::host
