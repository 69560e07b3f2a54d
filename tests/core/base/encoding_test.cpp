/*
 * Checks the base64, base64url and hex codecs in both directions on fixed pairs, and feeds the
 * decoders malformed text that must yield no value.
 */
#include "core/base/encoding.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

TEST(Base64, StandardIsPadded) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, StandardDecodingRefusesMalformedText) {
  // "Zh==" has the right length and padding, but 'h' is 33 (100001) and its low four bits lie
  // outside the one decoded byte; they must be zero, as in "Zg==".
  for (const std::string text : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm-v", "=Zg=", "Zh=="}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

TEST(Base64Url, UnpaddedAndStrict) {
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlEncode("foob"), "Zm9vYg");
  auto back = base64UrlDecode("-_8");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "\xfb\xff");
  for (const std::string text : {"Zg==", "Zg=", "+/8", "Z", "Zm9v Yg", "Zh"}) {
    EXPECT_FALSE(base64UrlDecode(text)) << text;
  }
}

TEST(Hex, LowerCaseOutEitherCaseIn) {
  // The length is explicit because the data starts with a zero byte, where a view built from the
  // pointer alone would end.
  EXPECT_EQ(hexEncode(std::string_view("\x00\xab\x10", 3)), "00ab10");
  auto back = hexDecode("00AB10");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

}  // namespace
}  // namespace keln
