/*
 * Builds the HTTP answer for content held in memory: the whole, one byte range, several ranges as
 * a multipart body, or a bare 304, 412 or 416. serveContent settles the If-Match and If-None-Match
 * conditions first, then has the Range header parsed, and chooses the form of the answer by the
 * number of ranges left. Parsing clamps the ranges to the content, and the later substr calls rely
 * on that. A separate helper derives the content type from the file extension.
 */
#include "core/ui/content.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <optional>
#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/random.h"
#include "core/http/grammar.h"

namespace keln::ui {
using http::splitList;
using http::trimOptionalWhitespace;

namespace {

// Parsing keeps start between 0 and the content size, and start + length no greater than that
// size.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  std::string contentRange(std::int64_t size) const {
    // The header names the last byte inclusively, hence the - 1: start 0 and length 500 of 1200
    // bytes give "bytes 0-499/1200".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// Invalid is a header that cannot be read; NoOverlap is a readable one whose ranges all start past
// the end. Both lead to a 416, but only NoOverlap reports the content size.
enum class RangeError { Invalid, NoOverlap };

std::optional<std::int64_t> parseInteger(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. Negative results are
  // left for the callers to refuse.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing text such as "12x"; a number too large for 64 bits is refused
  // through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// One "first-last" or "-suffix" element; nothing when it starts past the end.
std::expected<std::optional<ByteRange>, RangeError> parseRange(std::string_view spec, std::int64_t size) {
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
  const auto first = trimOptionalWhitespace(spec.substr(0, dash));
  const auto last = trimOptionalWhitespace(spec.substr(dash + 1));
  ByteRange range;
  if (first.empty()) {
    const auto suffix = last.empty() || last.front() == '-' ? std::nullopt : parseInteger(last);
    if (!suffix || *suffix < 0) return std::unexpected(RangeError::Invalid);
    // For 1000 bytes, "-200" starts at 800 with length 200. "-5000" is capped at 1000 and so means
    // the whole content.
    range.start = size - std::min(*suffix, size);
    range.length = size - range.start;
    return range;
  }
  const auto start = parseInteger(first);
  if (!start || *start < 0) return std::unexpected(RangeError::Invalid);
  // An empty optional rather than an error, because other ranges in the same header may still be
  // served. The last position is not looked at in this case.
  if (*start >= size) return std::nullopt;
  range.start = *start;
  if (last.empty()) {
    range.length = size - range.start;
    return range;
  }
  const auto end = parseInteger(last);
  if (!end || *start > *end) return std::unexpected(RangeError::Invalid);
  // The last position is inclusive and may lie past the end: "900-2000" of 1000 bytes gives 999 -
  // 900 + 1 = 100. Clamping before adding 1 also keeps a huge last position from overflowing.
  range.length = std::min(*end, size - 1) - range.start + 1;
  return range;
}

// Parses a Range header against content of `size` bytes.
std::expected<std::vector<ByteRange>, RangeError> parseRanges(std::string_view header, std::int64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::unexpected(RangeError::Invalid);
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  for (const auto spec : splitList(header.substr(unit.size()))) {
    // Empty list elements are skipped. A header with nothing else, such as "bytes=,", gives no
    // ranges and no error, and the whole content is sent.
    if (spec.empty()) continue;
    auto range = parseRange(spec, size);
    // One unreadable element refuses the whole header, even if earlier ranges were good.
    if (!range) return errorOf(range);
    if (*range) {
      ranges.push_back(**range);
    } else {
      noOverlap = true;
    }
  }
  // A range past the end is an error only if no other is left: for 1000 bytes, "0-99,2000-" still
  // serves the first 100.
  if (noOverlap && ranges.empty()) return std::unexpected(RangeError::NoOverlap);
  return ranges;
}

bool listHasStar(std::string_view list) {
  for (const auto item : splitList(list)) {
    if (item == "*") return true;
  }
  return false;
}

http::Response multipartAnswer(const std::vector<ByteRange>& ranges, std::string_view content,
                               std::string_view contentType, const std::string& boundary) {
  const auto size = static_cast<std::int64_t>(content.size());
  http::Response response;
  response.status = 206;
  std::string& body = response.body;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later delimiter belongs to the delimiter, not to the part before it,
    // so the first one goes without.
    body += i == 0 ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: " + ranges[i].contentRange(size);
    body += "\r\nContent-Type: " + std::string(contentType) + "\r\n\r\n";
    // Bytes are copied by length, and substr would throw for a start beyond the content, which
    // parseRange rules out.
    body += content.substr(static_cast<std::size_t>(ranges[i].start), static_cast<std::size_t>(ranges[i].length));
  }
  body += "\r\n--" + boundary + "--\r\n";
  response.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  return response;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  // The dot must come after the last slash, otherwise it belongs to a directory: "v1.2/readme" has
  // no extension. Only the last dot counts, so "app.min.js" is looked up as ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto extension = name.substr(dot);
    for (const auto& [ending, type] : table) {
      // The comparison is case-sensitive, so ".PNG" falls through to the generic type.
      if (extension == ending) return type;
    }
  }
  return "application/octet-stream";
}

std::string randomBoundary() {
  // Thirty bytes become 60 hex digits, within the 70 characters that a multipart boundary may
  // have.
  auto bytes = randomBytes(30);
  return hexEncode(bytes ? *bytes : std::string(30, '\0'));
}

http::Response serveContent(const http::Request& request, std::string_view content, std::string_view contentType,
                            const BoundarySource& boundary) {
  // Without a validator only "*" can match.
  if (const auto match = request.headers.get("If-Match"); match && !listHasStar(*match)) {
    http::Response failed;
    failed.status = 412;
    return failed;
  }
  // The content exists whenever this runs, so "*" matches: it lets If-Match pass above and turns
  // If-None-Match into a 304. Other values are ignored here.
  if (const auto noneMatch = request.headers.get("If-None-Match"); noneMatch && listHasStar(*noneMatch)) {
    http::Response notModified;
    notModified.status = 304;
    return notModified;
  }

  const auto size = static_cast<std::int64_t>(content.size());
  std::vector<ByteRange> ranges;
  const auto rangeHeader = request.headers.get("Range");
  // If-Range names a validator this content does not have, so the whole content is sent.
  if (rangeHeader && !request.headers.has("If-Range")) {
    auto parsed = parseRanges(*rangeHeader, size);
    if (!parsed) {
      const bool noOverlap = parsed.error() == RangeError::NoOverlap;
      auto response = http::textResponse(416, noOverlap ? "invalid range: failed to overlap" : "invalid range");
      // Tells the client the real size, so that it can ask again with a range that fits.
      if (noOverlap) response.headers.set("Content-Range", "bytes */" + std::to_string(size));
      response.headers.set("Accept-Ranges", "bytes");
      return response;
    }
    ranges = std::move(*parsed);
    std::int64_t total = 0;
    for (const auto& range : ranges) total += range.length;
    // Overlapping ranges count twice: "0-599,400-999" of 1000 bytes totals 1200 and is answered
    // with the whole content. This also bounds the content bytes in a multipart body by the
    // content size.
    if (total > size) ranges.clear();  // asking for more than the whole: send the whole
  }

  http::Response response;
  if (ranges.size() == 1) {
    response.status = 206;
    response.headers.set("Content-Range", ranges[0].contentRange(size));
    response.body =
        content.substr(static_cast<std::size_t>(ranges[0].start), static_cast<std::size_t>(ranges[0].length));
    response.headers.set("Content-Type", std::string(contentType));
  } else if (ranges.size() > 1) {
    // The boundary source is called only here. Each part carries its own Content-Range, so the
    // response has none.
    response = multipartAnswer(ranges, content, contentType, boundary());
  } else {
    response.body = content;
    response.headers.set("Content-Type", std::string(contentType));
  }
  // Set after the branches, because the multipart case replaces the whole response and would lose
  // a header set earlier.
  response.headers.set("Accept-Ranges", "bytes");
  return response;
}

}  // namespace keln::ui
