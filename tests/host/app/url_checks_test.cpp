/*
 * Tries two address checks on accepted and refused examples. The page address must match a fixed
 * shape around a 64-character path, while the address to open is measured against a host list that
 * the caller passes in.
 */
#include <gtest/gtest.h>

#include "host/url_checks.h"

namespace keln::host {
namespace {

TEST(ReadyUrl, OnlyTheCoresLoopbackPageWithItsSecretPath) {
  const std::string secretPath(64, 'a');
  EXPECT_TRUE(checkReadyUrl("http://127.0.0.1:4100/" + secretPath + "/"));
  // The scheme is compared as the core wrote it.
  EXPECT_FALSE(checkReadyUrl("HTTP://127.0.0.1:4100/" + secretPath + "/"));
  EXPECT_FALSE(checkReadyUrl("http://127.0.0.1/" + secretPath + "/"));
  EXPECT_FALSE(checkReadyUrl("http://localhost:4100/" + secretPath + "/"));
  // Only the closing slash is missing here, and that alone is enough for a refusal.
  EXPECT_FALSE(checkReadyUrl("http://127.0.0.1:4100/" + secretPath));
}

TEST(OpenUrl, TheWebsiteHostsAreTheBuildsOwn) {
  const std::array<std::string, 2> hosts = {"keln.test", "www.keln.test"};
  EXPECT_TRUE(checkOpenUrl("https://keln.test/account/", hosts));
  EXPECT_TRUE(checkOpenUrl("https://www.keln.test/downloads/macos/Keln-0.1.10.dmg", hosts));
  EXPECT_FALSE(checkOpenUrl("https://keln.net/account/", hosts));
  // Hosts are compared whole: a subdomain of a listed host is not covered by it.
  EXPECT_FALSE(checkOpenUrl("https://api.keln.test/", hosts));
}

}  // namespace
}  // namespace keln::host
