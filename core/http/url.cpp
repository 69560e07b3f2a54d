#include "core/http/url.h"

#include "core/http/curl_library.h"
#include "core/http/grammar.h"

#include <algorithm>
#include <memory>

namespace keln {
namespace {

using http::CurlLibrary;

struct UrlFree {
  void operator()(CURLU* url) const { http::curlLibrary()->url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(const CurlLibrary& curl, CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl.url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl.free(text);
  return value;
}

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Without a "//" there is no authority, whatever libcurl would guess.
bool hasAuthority(std::string_view text) {
  const auto colon = text.find(':');
  return colon != std::string_view::npos && text.substr(colon + 1, 2) == "//";
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text, UrlReading reading) {
  // The parser needs a terminated string, and a NUL inside would cut the URL short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const bool asWritten = reading == UrlReading::AsWritten;
  if (asWritten && (hasControlCharacter(text) || !hasAuthority(text))) return std::nullopt;
  const auto* curl = http::curlLibrary();
  if (!curl) return std::nullopt;
  const UrlHandle url(curl->url());
  const std::string copy(text);
  const unsigned flags = asWritten ? CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS : 0;
  if (!url || curl->url_set(url.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK) return std::nullopt;

  auto written = part(*curl, url.get(), CURLUPART_URL);
  auto scheme = part(*curl, url.get(), CURLUPART_SCHEME);
  auto host = part(*curl, url.get(), CURLUPART_HOST);
  auto path = part(*curl, url.get(), CURLUPART_PATH, asWritten ? 0 : CURLU_URLDECODE);
  const auto colon = text.find(':');
  // As written, a URL needs a host; as loaded, it needs what a browser would load.
  if (!scheme || (asWritten ? !host : !written || !path)) return std::nullopt;
  // The parser writes the scheme in lower case; some checks compare it as it was written.
  if (colon == std::string_view::npos || !http::equalsIgnoringCase(text.substr(0, colon), *scheme)) return std::nullopt;

  UrlParts parts;
  parts.text = std::move(written).value_or(copy);
  parts.scheme = std::move(*scheme);
  parts.writtenScheme = std::string(text.substr(0, colon));
  parts.host = std::move(host).value_or("");
  if (parts.host.starts_with('[') && parts.host.ends_with(']')) {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = part(*curl, url.get(), CURLUPART_PORT);
  parts.user = part(*curl, url.get(), CURLUPART_USER);
  parts.password = part(*curl, url.get(), CURLUPART_PASSWORD);
  parts.path = std::move(path).value_or("/");
  parts.query = part(*curl, url.get(), CURLUPART_QUERY);
  parts.fragment = part(*curl, url.get(), CURLUPART_FRAGMENT);
  return parts;
}

}  // namespace keln
