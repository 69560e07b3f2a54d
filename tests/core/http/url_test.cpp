/*
 * Pins down how parseUrl reads a URL in its two modes. The default mode lowers the scheme but
 * leaves host case, dot segments and percent escapes as written. UrlReading::AsLoaded resolves and
 * decodes the path, and also gives the whole resolved URL as text. Each mode has its own list of
 * inputs it must refuse.
 */
#include "core/http/url.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

TEST(ParseUrl, SplitsAnAbsoluteUrlAsWritten) {
  const auto url = parseUrl("HTTPS://user@Keln.net:8443/a/../b%20c?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "Keln.net");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->path, "/a/../b%20c");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");

  const auto bare = parseUrl("http://127.0.0.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "/");
  // Missing parts are unset, and no default port is filled in from the scheme.
  EXPECT_FALSE(bare->port || bare->user || bare->query || bare->fragment);
  EXPECT_EQ(parseUrl("http://[::1]:80/")->host, "::1");
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrlWithAnAuthority) {
  for (const auto* text : {"", "/relative", "keln.net/path", "mailto:a@b", "https:/x", "https://",
                           "https://exa mple.com/", "https://keln.net/\n", "https://keln.net/\x7f"}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
}

TEST(ParseUrl, AsLoadedTheSchemeIsKnownAndThePathIsWhatABrowserAsksFor) {
  const auto parsed = parseUrl("https://user:pw@keln.net:8443/x/../a%20b/?q=1#f", UrlReading::AsLoaded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->user, "user");
  EXPECT_EQ(parsed->password, "pw");
  EXPECT_EQ(parsed->host, "keln.net");
  EXPECT_EQ(parsed->port, "8443");
  // The x and the .. cancel out, leaving /a%20b/, which path gives decoded and text keeps escaped.
  EXPECT_EQ(parsed->path, "/a b/");
  EXPECT_EQ(parsed->text, "https://user:pw@keln.net:8443/a%20b/?q=1#f");

  const auto plain = parseUrl("https://keln.net", UrlReading::AsLoaded);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->user || plain->port);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->text, "https://keln.net/");

  const auto shouted = parseUrl("HTTP://127.0.0.1:1/", UrlReading::AsLoaded);
  ASSERT_TRUE(shouted);
  EXPECT_EQ(shouted->scheme, "http");
  EXPECT_EQ(shouted->writtenScheme, "HTTP");

  // Port 99999 is above the highest possible port, 65535. A raw space is refused in this mode too,
  // although its escaped form is accepted.
  for (const auto* text : {"", "keln.net/x", "//keln.net/x", "https://keln.net/a b", "https://keln.net:99999/",
                           "about:blank", "mailto:someone@keln.net"}) {
    EXPECT_FALSE(parseUrl(text, UrlReading::AsLoaded)) << text;
  }
  // The explicit length keeps the NUL: 17 characters up to the last slash, then the NUL and the x
  // make 19. A view built from the bare literal would stop at the slash and hold a valid URL.
  EXPECT_FALSE(parseUrl(std::string_view("https://keln.net/\0x", 19), UrlReading::AsLoaded));
  EXPECT_FALSE(parseUrl(std::string_view("https://keln.net/\0x", 19)));
}

}  // namespace
}  // namespace keln
