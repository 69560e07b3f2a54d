/*
 * Fetches the release manifest, validates it, and either reports a notice or also passes the
 * installer's address to the hook that opens it. The answer goes through decodeRelease, then
 * validDesktopRelease, then newer, and the address reaches the hook only after passing all three.
 * Validation comes before the version comparison, so a malformed manifest is an error even when it
 * names the running version. The parsing helpers report bad input by an empty or false result,
 * which checkUpdates turns into one of its messages.
 */
#include "core/telemetry/update_check.h"

#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/http/url.h"
#include "core/i18n/i18n.h"

namespace keln {
namespace {

using Json = nlohmann::json;

constexpr std::string_view unreachableText = "Не вдалося перевірити оновлення. Повторіть пізніше.";
constexpr std::string_view channelUnavailableText = "Канал оновлень зараз недоступний.";
constexpr std::string_view manifestRejectedText = "Маніфест оновлення не пройшов перевірку.";

constexpr int maxVersionPart = 100000;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The authority of an absolute URL as written, for what the parser forgives: an empty port
// ("host:") and an empty user ("@host") still count as there.
std::string_view authorityOf(std::string_view url) {
  const auto start = url.find("//");
  if (start == std::string_view::npos) return {};
  const auto rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A rooted path that cleaning (dropping ".", "..", doubled and trailing slashes) leaves as is.
bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // The root has a single empty segment, which the loop below would refuse.
  if (path == "/") return true;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const auto segment = path.substr(0, slash);
    // The empty segment covers both doubled and trailing slashes: "/a//b" has one in the middle,
    // "/a/" has one at the end.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool isDigest(std::string_view digest) {
  // A SHA-256 value is 32 bytes, hence 64 hex digits. Only the form is checked here.
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

// A decimal integer as the standard reading takes it: one optional sign, then digits only.
std::optional<int> versionPart(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most 100000 * 10 + 9 = 1000009 when it gets here,
    // and no length of input can overflow it.
    if (value > maxVersionPart) return std::nullopt;  // out of range whatever follows
  }
  // "-0" passes as 0, while "-1" is refused.
  if (negative && value != 0) return std::nullopt;
  return static_cast<int>(value);
}

std::string formatNotice(const UpdateHooks& hooks, std::string_view key, const std::string& version) {
  return i18n::Format(hooks.language(), key, {{"version", version}});
}

}  // namespace

std::string websiteHost(std::string_view origin) {
  const auto url = parseUrl(origin);
  return url ? url->host : std::string();
}

bool validDesktopRelease(std::string_view version, std::string_view url, std::string_view digest,
                         const Desktop& desktop, std::string_view websiteHost) {
  const auto parts = parseUrl(url);
  if (!parts || parts->scheme != "https") return false;
  if (websiteHost.empty() || parts->host != websiteHost) return false;
  // Compared with the address as written, since the parsed host alone would not reveal a port or
  // user part.
  if (authorityOf(url) != websiteHost) return false;  // a port or user information, even empty
  // Searched in the raw text so that a bare "?" or "#" with nothing after it is refused as well.
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  // Decoding comes before the path checks, so "%2e%2e" is seen as ".." and refused by isCleanPath.
  const auto path = percentDecode(parts->path);
  // Browsers read a backslash in an https path as a slash, which cleaning does not know.
  if (!path || !isCleanPath(*path) || path->find('\\') != std::string::npos) return false;
  // The closing slash matters: without it, a directory whose name merely begins with DownloadDir
  // would match too.
  const std::string directory = "/downloads/" + desktop.DownloadDir + "/";
  if (!path->starts_with(directory) || !path->ends_with(desktop.Extension)) return false;
  return isDigest(digest) && versionParts(version).has_value();
}

std::optional<std::array<int, 3>> versionParts(std::string_view version) {
  std::vector<std::string_view> parts;
  for (auto dot = version.find('.'); dot != std::string_view::npos; dot = version.find('.')) {
    parts.push_back(version.substr(0, dot));
    version.remove_prefix(dot + 1);
  }
  // What follows the last dot is a part too. "1.2" ends up with two parts and is refused by the
  // count; "1..3" has three, but versionPart refuses the empty one.
  parts.push_back(version);
  if (parts.size() != 3) return std::nullopt;
  std::array<int, 3> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = versionPart(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  return numbers;
}

bool newer(std::string_view a, std::string_view b) {
  const auto first = versionParts(a);
  const auto second = versionParts(b);
  // The numbers are compared, not the text: 1.10.0 is later than 1.9.9 because 10 > 9. Equal
  // versions give false.
  return first && second && *first > *second;  // pairwise from the first number
}

std::optional<Release> decodeRelease(std::string_view body) {
  // Reading one value from a stream stops at its end and ignores what follows.
  std::istringstream in(std::string(body.substr(0, maxManifestBytes)));
  Json manifest;
  try {
    in >> manifest;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!manifest.is_object()) return std::nullopt;
  Release release;
  for (auto [name, field] :
       {std::pair{"version", &release.Version}, std::pair{"url", &release.URL}, std::pair{"sha256", &release.SHA256}}) {
    const auto found = manifest.find(name);
    // A missing or null field stays empty and is not an error yet; validDesktopRelease refuses an
    // empty version, address or digest later.
    if (found == manifest.end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    *field = found->get<std::string>();
  }
  return release;
}

Status checkUpdates(const Context& context, http::Client& http, std::string_view websiteOrigin, const Desktop& desktop,
                    const UpdateHooks& hooks) {
  http::ClientRequest request;
  request.url = std::string(websiteOrigin) + "/downloads/" + desktop.DownloadDir + "/latest.json";
  request.maxBodyBytes = maxManifestBytes;
  const auto answer = http.send(context, request);
  if (!answer) return fail(std::string(unreachableText));
  // An unpublished manifest is a normal outcome: the user gets a notice and the call succeeds,
  // unlike with the other statuses below.
  if (answer->status == 404) {
    hooks.notice(formatNotice(hooks, "updateUnpublished", desktop.Version));
    return {};
  }
  if (answer->status != 200) return fail(std::string(channelUnavailableText));
  const auto release = answer->bodyBroken ? std::nullopt : decodeRelease(answer->body);
  if (!release ||
      !validDesktopRelease(release->Version, release->URL, release->SHA256, desktop, websiteHost(websiteOrigin))) {
    return fail(std::string(manifestRejectedText));
  }
  // Covers an older release as well as an equal one, so the check does not offer a downgrade.
  if (!newer(release->Version, desktop.Version)) {
    hooks.notice(formatNotice(hooks, "updateCurrent", desktop.Version));
    return {};
  }
  // The notice is set before the browser is asked, so it stands even if opening fails; the status
  // of open becomes the result of the check.
  hooks.notice(formatNotice(hooks, "updateAvailable", release->Version));
  return hooks.open(release->URL);
}

}  // namespace keln
