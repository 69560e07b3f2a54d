#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keln {

// How a URL is read. Both go through libcurl's URL parser and refuse a NUL byte.
enum class UrlReading {
  // As written: any scheme, with "//" and a host; no control character; the path as written,
  // its percent escapes and dot segments kept. For checking a URL's own text.
  AsWritten,
  // As a browser loads it: only schemes the parser knows; the path with its dot segments
  // resolved and its escapes decoded. For deciding what a web view may load or open.
  AsLoaded,
};

// The parts of an absolute URL ("scheme://authority/path?query#fragment").
struct UrlParts {
  std::string text;                 // written out again by the parser
  std::string scheme;               // in lower case
  std::string writtenScheme;        // as written
  std::string host;                 // without brackets; empty when the URL has none
  std::optional<std::string> port;  // only when written
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string path;  // "/" at least; see UrlReading
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Nothing when `text` is not a URL that `reading` accepts.
std::optional<UrlParts> parseUrl(std::string_view text, UrlReading reading = UrlReading::AsWritten);

}  // namespace keln
