/*
 * The tests check how serveContent turns conditional and range headers into a status, a body and
 * response headers, and how contentTypeFor maps names to media types. Each request is built in
 * memory by get() and served from one ten-byte text, so no server runs. The tables pair a Range
 * header with the exact bytes and Content-Range expected.
 */
#include "core/ui/content.h"

#include <gtest/gtest.h>

namespace keln::ui {
namespace {

http::Request get(std::initializer_list<std::pair<std::string, std::string>> headers) {
  http::Request request;
  request.method = "GET";
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

// Each character equals its own offset, so an expected body shows directly which bytes were
// chosen.
constexpr std::string_view content = "0123456789";

TEST(ServeContent, WholeContentAdvertisesRanges) {
  const auto response = serveContent(get({}), content, "text/plain");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, content);
  EXPECT_EQ(response.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain");
}

// An end past the last byte is cut to 9, and a suffix longer than the content, such as -20, gives
// all of it. Spaces and empty list items are skipped. A range starting at 10 is dropped if another
// one can be served. The last row asks for 5 + 5 + 2 = 12 bytes, more than the 10 there are, so
// the ranges are ignored.
TEST(ServeContent, AnswersSingleRanges) {
  const struct {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},    {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},       {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"}, {"bytes= 2-2 ,", 206, "2", "bytes 2-2/10"},
      {"bytes=10-, 3-4", 206, "34", "bytes 3-4/10"}, {"bytes=", 200, "0123456789", ""},
      {"bytes=0-4,5-9,0-1", 200, "0123456789", ""},  // more than the whole: sent whole
  };
  for (const auto& c : cases) {
    const auto response = serveContent(get({{"Range", c.range}}), content, "text/plain");
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    EXPECT_EQ(response.headers.get("Content-Range").value_or(""), c.contentRange) << c.range;
  }
}

TEST(ServeContent, RefusesRangesItCannotServe) {
  const struct {
    std::string range;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=10-", "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=10-20,30-", "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", "invalid range\n", ""},
      {"bytes=x-1", "invalid range\n", ""},
      {"bytes=--1", "invalid range\n", ""},
      {"bytes=1", "invalid range\n", ""},
      {"items=0-1", "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    const auto response = serveContent(get({{"Range", c.range}}), content, "text/plain");
    EXPECT_EQ(response.status, 416) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
    EXPECT_EQ(response.headers.get("Content-Range").value_or(""), c.contentRange) << c.range;
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ServeContent, SeveralRangesComeAsMultipart) {
  // The boundary comes from a callback, so the test can fix it and compare the whole body byte for
  // byte.
  const auto response =
      serveContent(get({{"Range", "bytes=0-1,8-"}}), content, "text/css", [] { return std::string("BOUNDARY"); });
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.headers.get("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
  EXPECT_EQ(response.body,
            "--BOUNDARY\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/css\r\n\r\n01"
            "\r\n--BOUNDARY\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/css\r\n\r\n89"
            "\r\n--BOUNDARY--\r\n");
  EXPECT_EQ(randomBoundary().size(), 60u);
}

// The content has no entity tag, so a named tag cannot match and only "*" does. If-None-Match then
// gives 304 for "*" and If-Match gives 412 for a named tag. An If-Range that does not match
// cancels the Range header, hence 200 with the full body.
TEST(ServeContent, PreconditionsWithoutAValidator) {
  EXPECT_EQ(serveContent(get({{"If-None-Match", "*"}}), content, "text/plain").status, 304);
  EXPECT_EQ(serveContent(get({{"If-None-Match", "\"a\", *"}}), content, "text/plain").status, 304);
  EXPECT_EQ(serveContent(get({{"If-None-Match", "\"abc\""}}), content, "text/plain").status, 200);
  EXPECT_EQ(serveContent(get({{"If-Match", "\"abc\""}}), content, "text/plain").status, 412);
  EXPECT_EQ(serveContent(get({{"If-Match", "*"}}), content, "text/plain").status, 200);
  const auto ifRange = serveContent(get({{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}), content, "text/plain");
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body, content);
  const auto notModified = serveContent(get({{"If-None-Match", "*"}}), content, "text/plain");
  EXPECT_EQ(notModified.body, "");
  EXPECT_FALSE(notModified.headers.has("Content-Type"));
}

// The dot in "assets.d/noextension" belongs to the folder, so the name has no extension and gets
// the fallback type.
TEST(ContentType, ComesFromAFixedTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"assets/world.svg", "image/svg+xml"},
      {"assets/mono.ttf", "font/ttf"},
      {"assets/google-g.png", "image/png"},
      {"assets.d/noextension", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeFor(name), type) << name;
}

}  // namespace
}  // namespace keln::ui
