/*
 * Checks the exact text the JSON writer produces, from single strings and numbers up to nested
 * values. The append functions add to a string the caller owns, JsonWriter builds a document
 * through chained calls, and toJson turns a parsed value into text in one step.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keln {
namespace {

TEST(JsonWriter, EscapesStringsForSafeEmbedding) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"Київ 東京 😀", "\"Київ 東京 😀\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x80", R"("cut \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

// Plain decimals are expected from 1e-6 to below 1e21 and an exponent outside that range, as
// JavaScript prints numbers; so 1e20 is written out and 1e21 is not.
TEST(JsonWriter, WritesNumbersInShortestForm) {
  const struct {
    double value;
    std::string expected;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.expected) << c.value;
  }
}

// clang-format off
TEST(JsonWriter, KeepsMemberOrderAndSortsMaps) {
  // The writer sets the commas itself. Names given through key() keep the order of the calls,
  // while the parsed map is sorted: b, a, c comes out as a, b, c.
  JsonWriter out;
  out.beginObject()
      .key("zeta").integer(-1)
      .key("alpha").beginArray().boolean(true).null().unsignedInteger(18446744073709551615u).endArray()
      .key("map").value(nlohmann::json::parse(R"({"b":1,"a":[2.5,"x"],"c":{"z":null,"y":false}})"))
      .key("empty").beginObject().endObject()
      .endObject();
  EXPECT_EQ(out.text(),
            R"({"zeta":-1,"alpha":[true,null,18446744073709551615],)"
            R"("map":{"a":[2.5,"x"],"b":1,"c":{"y":false,"z":null}},"empty":{}})");
}
// clang-format on

TEST(JsonWriter, IntegralFloatsFromParsedJsonLoseTheirFraction) {
  // A float without a fraction is written like an integer, so 1.0 gives 1; negative zero keeps its
  // sign.
  EXPECT_EQ(toJson(nlohmann::json::parse("[1.0, 2.50, 1e2, -0.0]")), "[1,2.5,100,-0]");
}

}  // namespace
}  // namespace keln
