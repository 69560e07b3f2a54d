#include <gtest/gtest.h>

#include "host/url_checks.h"

namespace keln::host {
namespace {

TEST(UrlParsing, ThePartsTheChecksLookAt) {
  const auto parsed = parseUrl("https://user:pw@keln.net:8443/a%20b/?q=1#f");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->user, "user");
  EXPECT_EQ(parsed->password, "pw");
  EXPECT_EQ(parsed->host, "keln.net");
  EXPECT_EQ(parsed->port, "8443");
  EXPECT_EQ(parsed->path, "/a b/");

  const auto plain = parseUrl("https://keln.net");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->user);
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->path, "/");

  for (const auto* text : {"", "keln.net/x", "//keln.net/x", "https://keln.net/a b", "https://keln.net:99999/",
                           "about:blank", "mailto:someone@keln.net"}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
  EXPECT_FALSE(parseUrl(std::string_view("https://keln.net/\0x", 19)));
}

TEST(UrlParsing, TheSchemeKeepsItsCase) {
  const auto parsed = parseUrl("HTTP://127.0.0.1:1/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "HTTP");
}

TEST(OpenUrl, TheWebsiteHostsAreTheBuildsOwn) {
  const std::array<std::string, 2> hosts = {"keln.test", "www.keln.test"};
  EXPECT_TRUE(checkOpenUrl("https://keln.test/account/", hosts));
  EXPECT_TRUE(checkOpenUrl("https://www.keln.test/downloads/macos/Keln-0.1.10.dmg", hosts));
  EXPECT_FALSE(checkOpenUrl("https://keln.net/account/", hosts));
  EXPECT_FALSE(checkOpenUrl("https://api.keln.test/", hosts));
}

}  // namespace
}  // namespace keln::host
