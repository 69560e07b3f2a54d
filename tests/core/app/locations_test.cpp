/*
 * Feeds whole JSON answers through decodeJson and parseLocations and compares the resulting list,
 * so the merging of the two source lists and the tolerance for malformed entries are checked
 * together.
 */
#include "core/app/locations.h"
#include "core/json/reader.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

std::vector<Location> parse(std::string_view answer) { return parseLocations(decodeJson(answer).value()); }

TEST(ParseLocations, RecommendedFirstThenRegionsEachIdentifierOnce) {
  const auto list = parse(R"({
    "recommended": [
      {"id":"de-fra","country":"Germany","countryCode":"DE","city":"Frankfurt"},
      "not an object",
      {"id":"","city":"Empty"}, {"id":7,"city":"Number"}, {"city":"Missing"},
      {"id":"de-fra","city":"Again"},
      {"id":"nl-ams","country":"Netherlands","countryCode":"NL","city":5}
    ],
    "regions": [
      {"name":"Europe","locations":[
        {"id":"de-fra","city":"In a region too"},
        {"id":"pl-waw","country":"Poland","countryCode":"PL","city":"Warsaw"},
        ["pl-krk"]
      ]},
      "not a region",
      {"name":{"x":1},"locations":[{"id":"us-nyc","country":"United States","countryCode":"US","city":"New York"}]},
      {"name":"Empty","locations":"none"}
    ]
  })");
  // The first de-fra wins over the two later ones, so its city stays Frankfurt and its region
  // empty. An empty, numeric or missing id drops the entry, while a wrong type elsewhere only
  // empties that field: city 5 gives "", and the object used as a region name leaves us-nyc
  // without a region.
  const std::vector<Location> expected = {
      {"de-fra", "Germany", "DE", "Frankfurt", "", true},
      {"nl-ams", "Netherlands", "NL", "", "", true},
      {"pl-waw", "Poland", "PL", "Warsaw", "Europe", false},
      {"us-nyc", "United States", "US", "New York", "", false},
  };
  EXPECT_EQ(list, expected);
}

TEST(ParseLocations, AnswerWithoutListsGivesNone) {
  // Null, an object where an array belongs, and a top-level array all read as no locations, not as
  // an error.
  for (const std::string_view answer : {"{}", R"({"recommended":null,"regions":{}})", "[]"}) {
    EXPECT_TRUE(parse(answer).empty()) << answer;
  }
}

}  // namespace
}  // namespace keln
