#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keln {

// The parts of an absolute URL ("scheme://authority/path?query#fragment"), as libcurl's URL
// parser splits it. Parts are as written (the path not decoded, its dot segments kept), the
// scheme in lower case.
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::optional<std::string> port;
  std::optional<std::string> user;
  std::string path;  // "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing when `text` is not an absolute URL with an authority, or holds a control character.
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace keln
