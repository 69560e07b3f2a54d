/*
 * Checks that decoding takes exactly one complete JSON document and that integers too wide for 64
 * bits survive a decode and a write.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace keln {
namespace {

TEST(DecodeJson, RefusesWhatIsNotOneDocument) {
  for (const std::string_view text : {"", "{", R"({"a":1} x)", "[1,]", "1e400", "nul"}) {
    EXPECT_FALSE(decodeJson(text).has_value()) << text;
  }
  // Of two equal keys the later wins, so "a" ends as the array.
  EXPECT_EQ(decodeJson(R"({"a":1,"a":[2,{"b":[]}]})"), nlohmann::json::parse(R"({"a":[2,{"b":[]}]})"));
}

TEST(DecodeJson, LongIntegersKeepEveryDigitThroughAWrite) {
  const auto value = decodeJson(R"([123456789012345678901234567890,-98765432109876543210,18446744073709551615,1.5e300])");
  ASSERT_TRUE(value);
  EXPECT_TRUE(isBigInteger((*value)[0]));
  EXPECT_EQ(bigIntegerDigits((*value)[1]), "-98765432109876543210");
  // This is 2^64 - 1, the largest unsigned 64-bit value, so it stays an ordinary number.
  EXPECT_FALSE(isBigInteger((*value)[2]));
  EXPECT_EQ(toJson(*value), "[123456789012345678901234567890,-98765432109876543210,18446744073709551615,1.5e+300]");
}

}  // namespace
}  // namespace keln
