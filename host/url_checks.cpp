#include "host/url_checks.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace keln::host {
namespace {

constexpr std::size_t secretPathLength = 64;

struct UrlHandleDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view withoutTrailingSlash(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view trimmedOfSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  // The parser needs a terminated string, and a NUL inside would cut the URL short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;

  ParsedUrl parsed;
  auto written = part(url.get(), CURLUPART_URL);
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto path = part(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!written || !scheme || !path) return std::nullopt;
  // The parser writes the scheme in lower case; the checks compare it as the core wrote it.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !equalIgnoringCase(text.substr(0, colon), *scheme)) return std::nullopt;
  parsed.text = std::move(*written);
  parsed.scheme = std::string(text.substr(0, colon));
  parsed.user = part(url.get(), CURLUPART_USER);
  parsed.password = part(url.get(), CURLUPART_PASSWORD);
  parsed.host = part(url.get(), CURLUPART_HOST);
  parsed.port = part(url.get(), CURLUPART_PORT);
  parsed.path = std::move(*path);
  return parsed;
}

std::optional<ParsedUrl> checkReadyUrl(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed || parsed->scheme != "http" || parsed->host != "127.0.0.1" || !parsed->port ||
      !parsed->path.ends_with('/') || trimmedOfSlashes(parsed->path).size() != secretPathLength) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<ParsedUrl> checkOpenUrl(std::string_view url, const std::array<std::string, 2>& websiteHosts) {
  auto parsed = parseUrl(url);
  if (!parsed || parsed->scheme != "https" || parsed->user || parsed->password || !parsed->host ||
      std::ranges::find(websiteHosts, *parsed->host) == websiteHosts.end() || parsed->port) {
    return std::nullopt;
  }
  return parsed;
}

bool allowsNavigation(const std::optional<std::string>& url, const std::optional<ParsedUrl>& base) {
  if (!url || !base) return false;
  const auto target = parseUrl(*url);
  if (!target) return false;
  // std::optional compares two absent values as equal and one absent value as different.
  return target->scheme == base->scheme && target->host == base->host && target->port == base->port &&
         withoutTrailingSlash(target->path).starts_with(withoutTrailingSlash(base->path));
}

}  // namespace keln::host
