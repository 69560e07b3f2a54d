/*
 * Checks readers that take decoded JSON leniently: a value of the wrong type reads as the empty
 * value of the type asked for, not as an error. fields applies the same leniency when it copies
 * listed members from one object to another. Its results are mostly compared as written text,
 * which shows whether numbers kept their digits.
 */
#include "core/app/values.h"

#include "core/json/reader.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

Json parsed(std::string_view text) {
  auto value = decodeJson(text);
  EXPECT_TRUE(value.has_value()) << text;
  // After a failed decode the check above has already recorded the failure, and the test goes on
  // with null.
  return value.value_or(Json());
}

std::string written(const Json& value) { return JsonWriter().value(value).take(); }

TEST(ValueReaders, ReadOnlyTheirOwnTypeAndOtherwiseEmpty) {
  // A row lists what all four readers return for one value, and no row fills more than one column.
  // Nothing is converted: the string "5" reads as number 0, and true does not become 1.
  struct Case {
    std::string_view json;
    std::string text;
    double number;
    Json array;
    Json object;
  };
  const Case cases[] = {
      {R"("5")", "5", 0, Json::array(), Json::object()},
      {"5", "", 5, Json::array(), Json::object()},
      {"-2.5", "", -2.5, Json::array(), Json::object()},
      {"null", "", 0, Json::array(), Json::object()},
      {"true", "", 0, Json::array(), Json::object()},
      {R"([1,"a"])", "", 0, Json::array({1, "a"}), Json::object()},
      {R"({"a":1})", "", 0, Json::array(), Json{{"a", 1}}},
  };
  for (const auto& c : cases) {
    const Json value = parsed(c.json);
    EXPECT_EQ(stringOf(value), c.text) << c.json;
    EXPECT_EQ(numberOf(value), c.number) << c.json;
    EXPECT_EQ(arrayOf(value), c.array) << c.json;
    EXPECT_EQ(objectOf(value), c.object) << c.json;
  }
}

TEST(ValueReaders, MemberOfMissingOrNonObjectIsNull) {
  const Json object = parsed(R"({"a":"x"})");
  EXPECT_EQ(member(object, "a"), "x");
  EXPECT_TRUE(member(object, "b").is_null());
  // A source that is no object gives the same null as a missing member, so callers need not check
  // the type first.
  EXPECT_TRUE(member(parsed("[1]"), "a").is_null());
}

TEST(Fields, CopiesScalarsAndNullAndLeavesOutContainersAndMissing) {
  const Json source = parsed(R"({"s":"x","n":0,"f":1.5,"b":false,"z":null,"o":{},"a":[],"extra":1})");
  // Null is copied but a missing member is not added, so the two stay distinct in the result. The
  // output is sorted by key, not by the order asked for.
  EXPECT_EQ(written(fields(source, {"s", "n", "f", "b", "z", "o", "a", "missing"})),
            R"({"b":false,"f":1.5,"n":0,"s":"x","z":null})");
  EXPECT_EQ(fields(parsed("[1]"), {"a"}), Json::object());
}

TEST(Fields, CopiesNumbersAsTheJsonValuesTheyWere) {
  // 64-bit integers exactly, floats in shortest form, longer integers digit for digit.
  const Json source = parsed(R"({"a":18446744073709551615,"b":-9223372036854775808,"c":0.1,)"
                             R"("d":123456789012345678901234567890,"e":-98765432109876543210,"g":2.5e30})");
  // a and b are the largest unsigned and smallest signed 64-bit values; d and e lie beyond them.
  // The exponent makes g a float, so it may come back in another spelling, 2.5e+30.
  EXPECT_EQ(written(fields(source, {"a", "b", "c", "d", "e", "g"})),
            R"({"a":18446744073709551615,"b":-9223372036854775808,"c":0.1,)"
            R"("d":123456789012345678901234567890,"e":-98765432109876543210,"g":2.5e+30})");
  // A big integer still acts as a number: numberOf rounds it to the nearest double, and stringOf
  // does not expose its digits as text.
  EXPECT_TRUE(isBigInteger(source["d"]));
  EXPECT_DOUBLE_EQ(numberOf(source["d"]), 1.2345678901234568e29);
  EXPECT_EQ(stringOf(source["d"]), "");
}

}  // namespace
}  // namespace keln
