#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace keln::host {

// A URL as the host reads it, through libcurl's URL parser: the parts its checks compare.
struct ParsedUrl {
  std::string text;    // written out again from the parsed parts; what the host loads or opens
  std::string scheme;  // as written, case kept
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<std::string> port;  // only when written out
  std::string path;                 // decoded

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// None when `text` is not an absolute URL of a scheme the parser knows.
std::optional<ParsedUrl> parseUrl(std::string_view text);

// The page address the core announces: http://127.0.0.1:PORT/ followed by a 64-character
// secret path and a closing "/". None when `url` is anything else.
std::optional<ParsedUrl> checkReadyUrl(std::string_view url);

// A page of the service's website for the user's browser: https, one of the website's two host
// names, no user name or password and no explicit port. None when `url` is anything else.
std::optional<ParsedUrl> checkOpenUrl(std::string_view url, const std::array<std::string, 2>& websiteHosts);

// Keeps the web view on the core's page: same scheme, host and port as `base`, and a path under
// its path. Nothing is allowed before the core's page is known.
bool allowsNavigation(const std::optional<std::string>& url, const std::optional<ParsedUrl>& base);

}  // namespace keln::host
