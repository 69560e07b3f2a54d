#include "core/http/url.h"

#include "core/http/curl_library.h"

#include <memory>

namespace keln {
namespace {

using http::CurlLibrary;

struct UrlFree {
  void operator()(CURLU* url) const { http::curlLibrary()->url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(const CurlLibrary& curl, CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl.url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl.free(text);
  return value;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Without a "//" there is no authority, whatever libcurl would guess.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return std::nullopt;
  const auto* curl = http::curlLibrary();
  if (!curl) return std::nullopt;
  const UrlHandle url(curl->url());
  const std::string copy(text);
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (!url || curl->url_set(url.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK) return std::nullopt;
  auto scheme = part(*curl, url.get(), CURLUPART_SCHEME);
  auto host = part(*curl, url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  if (parts.host.starts_with('[') && parts.host.ends_with(']'))
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.port = part(*curl, url.get(), CURLUPART_PORT);
  parts.user = part(*curl, url.get(), CURLUPART_USER);
  parts.path = part(*curl, url.get(), CURLUPART_PATH).value_or("/");
  parts.query = part(*curl, url.get(), CURLUPART_QUERY);
  parts.fragment = part(*curl, url.get(), CURLUPART_FRAGMENT);
  return parts;
}

}  // namespace keln
