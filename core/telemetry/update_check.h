#pragma once

// The update check the user asks for: a small manifest on the website names the latest
// installer, which the core only ever opens in the browser, never downloads itself.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/desktop.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/http/client.h"

namespace keln {

// The release manifest, "/downloads/<DownloadDir>/latest.json" on the website.
struct Release {
  std::string Version;
  std::string URL;
  std::string SHA256;
};

// The manifest's JSON value must end within this many bytes of the body.
inline constexpr std::size_t maxManifestBytes = 8192;

// What the check reports to and asks of the application.
struct UpdateHooks {
  std::function<std::string()> language;         // the UI language at the moment of the notice
  std::function<void(std::string)> notice;       // sets the state's notice
  std::function<Status(std::string_view)> open;  // opens an address in the system browser
};

// Fetches the manifest from `websiteOrigin` and reports the outcome as a notice: unpublished
// (404), current, or a newer version whose installer address is then opened.
Status checkUpdates(const Context& context, http::Client& http, std::string_view websiteOrigin, const Desktop& desktop,
                    const UpdateHooks& hooks);

// The manifest in the first maxManifestBytes of `body`; what follows the value is ignored.
std::optional<Release> decodeRelease(std::string_view body);

// The host name of an origin such as "https://keln.net", without port; empty if it has none.
std::string websiteHost(std::string_view origin);

// Only an installer of this platform in the website's own download area, at an address that
// cannot be read two ways: https, the website's host exactly, no port, user, query or
// fragment, a path in clean form; and a well-formed digest and version.
bool validDesktopRelease(std::string_view version, std::string_view url, std::string_view digest,
                         const Desktop& desktop, std::string_view websiteHost);

// "major.minor.patch", each part an integer from 0 to 100000 (an optional sign allowed).
std::optional<std::array<int, 3>> versionParts(std::string_view version);

// True when version `a` is later than `b`; false when either is not valid.
bool newer(std::string_view a, std::string_view b);

}  // namespace keln
