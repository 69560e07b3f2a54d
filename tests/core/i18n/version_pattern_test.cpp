/*
 * Checks a pattern made from a text with one "{version}" in it. create refuses a text with no
 * placeholder or more than one, so its result must be tested before match is called. match then
 * compares the fixed parts around the placeholder exactly and returns what stands between them,
 * but only if that is three groups of digits joined by dots; otherwise the result is empty.
 */
#include "core/i18n/version_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace keln::i18n {
namespace {

TEST(VersionPattern, NeedsExactlyOnePlaceholder) {
  EXPECT_FALSE(VersionPattern::create("You have the latest version."));
  EXPECT_FALSE(VersionPattern::create("{version} then {version}"));
  EXPECT_FALSE(VersionPattern::create("{Version}"));
  EXPECT_TRUE(VersionPattern::create("{version}"));
}

TEST(VersionPattern, MatchesTheWholeTextWithThreeDigitGroups) {
  const auto pattern = VersionPattern::create("You have the latest version: {version}.");
  ASSERT_TRUE(pattern);
  const struct {
    std::string text;
    // The version comes back as text, not as numbers, so 100000.0.007 keeps its zeros. The end is
    // fixed as well: "1.2.3" without the closing full stop fails.
    std::optional<std::string> version;
  } cases[] = {
      {"You have the latest version: 1.2.3.", "1.2.3"},
      {"You have the latest version: 0.1.10.", "0.1.10"},
      {"You have the latest version: 100000.0.007.", "100000.0.007"},
      {"You have the latest version: 1.2.", std::nullopt},
      {"You have the latest version: 1.2.3.4.", std::nullopt},
      {"You have the latest version: 1..3.", std::nullopt},
      {"You have the latest version: .1.2.3.", std::nullopt},
      {"You have the latest version: v1.2.3.", std::nullopt},
      {"You have the latest version: 1.2.3-beta.", std::nullopt},
      {"You have the latest version: \u0661.2.3.", std::nullopt},  // only ASCII digits count
      {"You have the latest version: {version}.", std::nullopt},
      {"You have the latest version: 1.2.3", std::nullopt},
      {"you have the latest version: 1.2.3.", std::nullopt},
      {"Note. You have the latest version: 1.2.3.", std::nullopt},
      {"You have the latest version: .", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern->match(c.text), c.version) << c.text;
}

TEST(VersionPattern, PlaceholderMayOpenOrCloseTheText) {
  const auto leading = VersionPattern::create("{version} is out");
  const auto trailing = VersionPattern::create("Installed: {version}");
  ASSERT_TRUE(leading && trailing);
  EXPECT_EQ(leading->match("4.5.6 is out"), "4.5.6");
  EXPECT_EQ(trailing->match("Installed: 4.5.6"), "4.5.6");
  // The blank after the last digit would belong to the version, so the match fails.
  EXPECT_EQ(trailing->match("Installed: 4.5.6 "), std::nullopt);
}

TEST(VersionPattern, HandlesHostSizedTexts) {
  // A 2 MiB candidate that keeps matching until its very end.
  const auto pattern = VersionPattern::create("v{version}!");
  ASSERT_TRUE(pattern);
  // 2 << 20 is 2097152 digits, so three groups and two dots make a version of 6291458 bytes. A
  // matcher that recursed for each character could run out of stack here.
  const std::string digits(2 << 20, '7');
  const auto version = digits + "." + digits + "." + digits;
  EXPECT_EQ(pattern->match("v" + version + "!"), version);
  EXPECT_EQ(pattern->match("v" + version + "." + digits + "!"), std::nullopt);
  std::string dots(2 << 20, '.');
  EXPECT_EQ(pattern->match("v" + dots + "!"), std::nullopt);
}

}  // namespace
}  // namespace keln::i18n
