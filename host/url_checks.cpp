/*
 * Each check parses its URL the same way and then compares the parts, not the raw text, with what
 * the host expects. A URL that does not parse is refused by all three.
 */
#include "host/url_checks.h"

#include <algorithm>

namespace keln::host {
namespace {

constexpr std::size_t secretPathLength = 64;

std::optional<UrlParts> loaded(std::string_view url) { return parseUrl(url, UrlReading::AsLoaded); }

// Takes off one slash at most, so that "/abc/" and "/abc" compare alike in allowsNavigation.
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

std::optional<UrlParts> checkReadyUrl(std::string_view url) {
  auto parsed = loaded(url);
  // The slashes at the ends are left out of the length: "/", 64 characters and "/" pass, but the
  // same path without its closing slash fails.
  if (!parsed || parsed->writtenScheme != "http" || parsed->host != "127.0.0.1" || !parsed->port ||
      !parsed->path.ends_with('/') || trimmedOfSlashes(parsed->path).size() != secretPathLength) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<UrlParts> checkOpenUrl(std::string_view url, const std::array<std::string, 2>& websiteHosts) {
  auto parsed = loaded(url);
  // The empty host is refused by name because an unset entry in websiteHosts is an empty string
  // and would match it. Host names are compared whole, so a subdomain of a listed host fails
  // unless it is listed itself.
  if (!parsed || parsed->writtenScheme != "https" || parsed->user || parsed->password || parsed->host.empty() ||
      std::ranges::find(websiteHosts, parsed->host) == websiteHosts.end() || parsed->port) {
    return std::nullopt;
  }
  return parsed;
}

bool allowsNavigation(const std::optional<std::string>& url, const std::optional<UrlParts>& base) {
  if (!url || !base) return false;
  const auto target = loaded(*url);
  if (!target) return false;
  // std::optional compares two absent values as equal and one absent value as different.
  return target->writtenScheme == base->writtenScheme && target->host == base->host && target->port == base->port &&
         withoutTrailingSlash(target->path).starts_with(withoutTrailingSlash(base->path));
}

}  // namespace keln::host
