/*
 * Checks decodeJson from strict reading to its repairs and options. By default the input must be
 * one complete document; a failure gives an empty result, so it has to be tested before use.
 * Integers too long for 64 bits are kept as digits, which the writer puts out unchanged, and bad
 * UTF-8 inside strings is replaced, not refused. The nesting limit holds in the first-value mode
 * too.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include "core/json/writer.h"

namespace keln {
namespace {

TEST(DecodeJson, RefusesWhatIsNotOneDocument) {
  for (const std::string_view text : {"", "{", R"({"a":1} x)", "[1,]", "1e400", "nul"}) {
    EXPECT_FALSE(decodeJson(text).has_value()) << text;
  }
  // Of two members with the same name the last one counts, and the earlier value is dropped.
  EXPECT_EQ(decodeJson(R"({"a":1,"a":[2,{"b":[]}]})"), nlohmann::json::parse(R"({"a":[2,{"b":[]}]})"));
}

TEST(DecodeJson, LongIntegersKeepEveryDigitThroughAWrite) {
  const auto value =
      decodeJson(R"([123456789012345678901234567890,-98765432109876543210,18446744073709551615,1.5e300])");
  ASSERT_TRUE(value);
  EXPECT_TRUE(isBigInteger((*value)[0]));
  EXPECT_EQ(bigIntegerDigits((*value)[1]), "-98765432109876543210");
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, so it still fits an
  // ordinary integer.
  EXPECT_FALSE(isBigInteger((*value)[2]));
  EXPECT_EQ(toJson(*value), "[123456789012345678901234567890,-98765432109876543210,18446744073709551615,1.5e+300]");
}

// Each byte that starts no valid sequence becomes U+FFFD, as the formats' first readers do.
TEST(DecodeJson, ReadsInvalidUtf8AsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // One replacement is expected for each bad byte, not for each broken sequence: the two bytes E2
  // 82 give two. A lone surrogate escape, six characters long, gives a single one.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + r + "b"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},                  // valid: untouched
      {"\"\xE2\x82\"", r + r},                       // cut short
      {"\"\xC0\xAF\"", r + r},                       // overlong
      {"\"\xED\xA0\x80\"", r + r + r},               // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},       // above U+10FFFF
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},  // four bytes, valid
      {R"("\ud800")", r},                            // lone surrogate escapes
      {R"("\udc00x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"("\\ud800")", "\\ud800"},                // an escaped backslash, not an escape
      {R"("\"\ud800")", "\"" + r},
  };
  for (const auto& c : cases) {
    const auto value = decodeJson(c.text);
    ASSERT_TRUE(value && value->is_string()) << c.text;
    EXPECT_EQ(value->get<std::string>(), c.expected) << c.text;
  }
  // Outside a string a bad byte stays a syntax error, and members after a repair still count.
  EXPECT_FALSE(decodeJson("[1,\xFF]"));
  EXPECT_EQ(decodeJson("{\"a\":\"\xFF\",\"b\":2}"), nlohmann::json({{"a", r}, {"b", 2}}));
  EXPECT_FALSE(repairedJsonText(R"({"ok":"\u00e9 \ud83d\ude00"})"));
}

TEST(DecodeJson, RefusesNestingDeeperThanTheLimit) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(decodeJson(nested(maxJsonDepth, '[', ']')));
  EXPECT_FALSE(decodeJson(nested(maxJsonDepth + 1, '[', ']')));
  std::string objects;
  // Runs maxJsonDepth + 1 times, because of <=, to match the closing braces below and go one level
  // past the limit.
  for (std::size_t i = 0; i <= maxJsonDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(maxJsonDepth + 1, '}');
  EXPECT_FALSE(decodeJson(objects));
  EXPECT_FALSE(decodeJson(nested(10000, '[', ']'), {.firstValueOnly = true}));
}

TEST(DecodeJson, ANulByteEndsNothingEarly) {
  // The length is passed because a view made from the pointer alone would end at the NUL byte and
  // hide the rest.
  EXPECT_FALSE(decodeJson(std::string_view("{\"id\":1}\0garbage", 17)));
  EXPECT_FALSE(decodeJson(std::string_view("\"a\0b\"", 5)));
}

TEST(DecodeJson, FirstValueOnlyStopsAtTheEndOfTheFirstValue) {
  const JsonReading first{.firstValueOnly = true};
  EXPECT_EQ(decodeJson(R"({"a":1}{"b":2})", first), nlohmann::json({{"a", 1}}));
  // The result holds a JSON null, which is not the same as an empty result.
  EXPECT_EQ(decodeJson("null garbage", first), nlohmann::json(nullptr));
  EXPECT_FALSE(decodeJson("  ", first));
  EXPECT_FALSE(decodeJson("{\"a\":[1,2}", first));
  const auto plain = decodeJson("[123456789012345678901234567890]", {.keepBigIntegers = false});
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)[0].is_number_float());
}

TEST(NumberValue, ReadsEveryKindOfNumberAndNothingElse) {
  const auto value = decodeJson(R"([3600, -2, 1.5, 123456789012345678901234567890, "7", true, null])");
  ASSERT_TRUE(value);
  EXPECT_EQ(numberValue((*value)[0]), 3600);
  EXPECT_EQ(numberValue((*value)[1]), -2);
  EXPECT_EQ(numberValue((*value)[2]), 1.5);
  EXPECT_DOUBLE_EQ(numberValue((*value)[3]), 1.2345678901234568e29);
  // A string, a boolean and null give 0, so a result of 0 does not tell a real zero from a value
  // of another type.
  for (int i = 4; i < 7; ++i) EXPECT_EQ(numberValue((*value)[i]), 0) << i;
}

}  // namespace
}  // namespace keln
