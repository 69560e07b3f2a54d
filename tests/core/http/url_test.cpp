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
  EXPECT_FALSE(bare->port || bare->user || bare->query || bare->fragment);
  EXPECT_EQ(parseUrl("http://[::1]:80/")->host, "::1");
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrlWithAnAuthority) {
  for (const auto* text : {"", "/relative", "keln.net/path", "mailto:a@b", "https:/x", "https://",
                           "https://exa mple.com/", "https://keln.net/\n", "https://keln.net/\x7f"}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
}

}  // namespace
}  // namespace keln
