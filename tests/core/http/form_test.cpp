/*
 * Checks that form encoding and parsing undo each other, and that malformed text is refused.
 */
#include "core/http/form.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

TEST(Form, EncodesInOrderAndReadsBack) {
  const auto text = formEncode({{"grant_type", "refresh_token"}, {"to ken", "a+b&c=d/é~"}});
  EXPECT_EQ(text, "grant_type=refresh_token&to+ken=a%2Bb%26c%3Dd%2F%C3%A9~");
  const auto fields = parseForm(text);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fieldOf(*fields, "to ken"), "a+b&c=d/é~");
  EXPECT_EQ(fieldOf(*fields, "missing"), "");
}

TEST(Form, KeepsTheFirstValueAndRefusesWhatIsBroken) {
  const auto fields = parseForm("a=1&&a=2&b&c=");
  ASSERT_TRUE(fields);
  // The empty piece between the two ampersands is skipped, the later a=2 is ignored, and b reads
  // as empty without an equals sign.
  EXPECT_EQ(*fields, (FormFields{{"a", "1"}, {"b", ""}, {"c", ""}}));
  for (const auto* broken : {"a=%zz", "a=%4", "%=1", "a=1;b=2"}) EXPECT_FALSE(parseForm(broken)) << broken;
}

}  // namespace
}  // namespace keln
