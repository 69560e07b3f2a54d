/*
 * Checks the two steps that turn a host's answer line into a tunnel status. decodeResponse splits
 * the line into id, error and an optional result, and decodeTunnelStatus reads such an optional
 * result into a TunnelStatus. The difference between an absent and a null result has to survive
 * the first step, because the second refuses the one and reads the other as defaults.
 */
#include "core/bridge/response.h"

#include <gtest/gtest.h>

#include "core/bridge/tunnel_status.h"

namespace keln::bridge {
namespace {

TEST(Response, KeepsResultAbsentApartFromNull) {
  auto absent = decodeResponse(R"({"id":7})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->ID, 7u);
  EXPECT_FALSE(absent->Result);

  auto null = decodeResponse(R"({"id":7,"result":null})");
  ASSERT_TRUE(null && null->Result);
  EXPECT_TRUE(null->Result->is_null());

  auto biggest = decodeResponse(R"({"id":18446744073709551615,"result":[1],"error":null})");
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->ID, 18446744073709551615u);
  EXPECT_EQ(*biggest->Result, nlohmann::json::array({1}));
  EXPECT_EQ(biggest->Error, "");

  // A bare null is taken as a response without members, not as a broken line.
  auto nullLine = decodeResponse("null");
  ASSERT_TRUE(nullLine);
  EXPECT_EQ(nullLine->ID, 0u);
}

TEST(TunnelStatus, DecodesTheHostsAnswer) {
  auto status = decodeTunnelStatus(nlohmann::json::parse(R"({
    "installed": true, "running": true, "rx": 1234, "tx": 18446744073709551615,
    "handshake": "2026-12-16T10:00:00.25+02:00", "started": "0001-01-01T00:00:00Z",
    "location": "nl-ams", "killSwitch": true, "unknown": {"x": 1}})"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Installed && status->Running && status->KillSwitch);
  EXPECT_EQ(status->RX, 1234u);
  EXPECT_EQ(status->TX, 18446744073709551615u);
  EXPECT_EQ(formatRfc3339(status->Handshake), "2026-12-16T10:00:00.25+02:00");
  EXPECT_TRUE(status->Started.isZero());
  EXPECT_EQ(status->Location, "nl-ams");

  // Null members leave their defaults, just as missing ones do.
  auto empty = decodeTunnelStatus(nlohmann::json::parse(R"({"handshake":null,"rx":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TunnelStatus{});
  EXPECT_TRUE(decodeTunnelStatus(nlohmann::json(nullptr)));
}

TEST(TunnelStatus, AnyOtherTypeFailsTheWholeDecode) {
  // Each object has a single bad member, which is enough to lose the whole status; no partly
  // filled one is returned.
  for (const char* json : {R"({"handshake":12})", R"({"started":"yesterday"})", R"({"rx":-1})", R"({"rx":1.5})",
                           R"({"tx":"5"})", R"({"installed":1})", R"({"location":7})", "[]", "\"x\""}) {
    EXPECT_FALSE(decodeTunnelStatus(nlohmann::json::parse(json))) << json;
  }
  EXPECT_FALSE(decodeTunnelStatus(std::nullopt));  // no result member at all
}

}  // namespace
}  // namespace keln::bridge
