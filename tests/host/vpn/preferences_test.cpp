/*
 * Feeds stored records to applyPreferences and checks what becomes of the minimize setting, which
 * starts out true.
 */
#include <gtest/gtest.h>

#include "tests/host/vpn/vpn_fixture.h"

namespace keln::host {
namespace {

using VpnPreferences = VpnFixture;

TEST_F(VpnPreferences, MinimizeFollowsTheStoredRecord) {
  struct Case {
    const char* blob;
    bool before;
    bool after;
  };
  // A preferences object decides the setting, and a missing or non-boolean value in it counts as
  // true, so even the string "false" turns it on. Without such an object, or when the text does
  // not parse, the earlier value stays.
  const Case cases[] = {
      {R"({"preferences":{"minimizeToTray":false}})", true, false},
      {R"({"preferences":{"minimizeToTray":true}})", false, true},
      {R"({"preferences":{}})", false, true},
      {R"({"preferences":{"minimizeToTray":"false"}})", false, true},
      {R"({"preferences":{"minimizeToTray":null}})", false, true},
      {R"({"session":{}})", false, false},
      {R"({"preferences":[]})", false, false},
      {R"([{"preferences":{"minimizeToTray":true}}])", false, false},
      {"not json", false, false},
      {"", false, false},
      {R"({"preferences":{"minimizeToTray":true}} trailing)", false, false},
  };
  for (const auto& [blob, before, after] : cases) {
    // Sets the starting value first, so each case shows a change or its absence independently of
    // the case before.
    vpn.applyPreferences(before ? R"({"preferences":{"minimizeToTray":true}})"
                                : R"({"preferences":{"minimizeToTray":false}})");
    ASSERT_EQ(vpn.minimize(), before);
    vpn.applyPreferences(blob);
    EXPECT_EQ(vpn.minimize(), after) << blob;
  }
}

TEST_F(VpnPreferences, MinimizeStartsTrue) { EXPECT_TRUE(vpn.minimize()); }

}  // namespace
}  // namespace keln::host
