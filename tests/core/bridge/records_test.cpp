// The methods' records: each written as the wire has it, read back over the lines into the same
// record, and what the readers refuse. The host's rules for parameters it refuses are tested through its
// dispatch (tests/host/app/dispatch_test.cpp) and its VPN (tests/host/vpn/connect_test.cpp).
#include "core/bridge/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/bridge/protocol.h"
#include "core/json/writer.h"

namespace keln::bridge {
namespace {

using Json = nlohmann::json;

// A request line as the core writes it and the host reads it back.
Request overTheWire(Method method, const Json& params) {
  // The fixed id 7 is what the table test below expects back.
  const auto request = decodeRequest(encodeRequest(7, method, params));
  EXPECT_TRUE(request) << methodName(method);
  // A failed decode is reported above, and the empty request lets the caller go on to its other
  // checks instead of reading an empty optional.
  return request.value_or(Request{});
}

// A result as the core reads it from the host's answer line.
std::optional<Json> answered(const Json& result) { return decodeAnswer(encodeResult(1, result)).value().result; }

// Every method's request: its parameters as the wire has them, and read back by the host into
// the record the core wrote.
TEST(Params, EveryMethodsRecordTravelsAndReadsBackEqual) {
  const ConnectParams connect{.config = "[Interface]\n", .location = "nl", .killSwitch = false, .autoReconnect = true};
  // The length is needed because the data starts with a NUL, where a plain C string would end at
  // once. The 0xff byte is not valid UTF-8, so these bytes could not travel as ordinary JSON text.
  const SaveParams save{std::string("\x00\xff<", 3)};
  const OpenParams open{"https://keln.net/a?b=<c>"};
  const ReadyParams ready{"http://127.0.0.1:41234/secret/"};
  // For methods without parameters: null is written, and decodeRequest hands the host an empty
  // object.
  const auto none = [](const Json& params) { return params == Json::object(); };
  // The wire text covers the params alone, before the trip; readsBack receives them after
  // encodeRequest and decodeRequest, so a case fails if either the text or the record changes.
  struct Case {
    Method method;
    Json params;
    std::string_view wire;
    std::function<bool(const Json&)> readsBack;
  };
  const Case cases[] = {
      {Method::Languages, nullptr, "null", none},
      {Method::Load, nullptr, "null", none},
      {Method::Save, encodeParams(save), R"({"data":"AP88"})",
       [&](const Json& params) { return decodeSaveParams(params) == save; }},
      {Method::Status, nullptr, "null", none},
      {Method::Install, nullptr, "null", none},
      {Method::Connect, encodeParams(connect),
       R"({"autoReconnect":true,"config":"[Interface]\n","killSwitch":false,"location":"nl"})",
       [&](const Json& params) { return decodeConnectParams(params) == connect; }},
      {Method::Disconnect, nullptr, "null", none},
      {Method::Recovery, encodeParams(RecoveryParams{false}), R"({"enabled":false})",
       [](const Json& params) { return decodeRecoveryParams(params) == RecoveryParams{false}; }},
      {Method::Startup, encodeParams(StartupParams{true}), R"({"enabled":true})",
       [](const Json& params) { return decodeStartupParams(params) == StartupParams{true}; }},
      {Method::Open, encodeParams(open), R"({"url":"https://keln.net/a?b=\u003cc\u003e"})",
       [&](const Json& params) { return decodeOpenParams(params) == open; }},
      {Method::Hide, nullptr, "null", none},
      {Method::Quit, nullptr, "null", none},
      {Method::Fatal, nullptr, "null", none},
      {Method::Ready, encodeParams(ready), R"({"url":"http://127.0.0.1:41234/secret/"})",
       [&](const Json& params) { return decodeReadyParams(params) == ready; }},
  };
  // A set counts a method once, so repeating a row by mistake cannot hide a method that has none.
  std::set<Method> covered;
  for (const auto& [method, params, wire, readsBack] : cases) {
    EXPECT_EQ(toJson(params), wire) << methodName(method);
    const auto request = overTheWire(method, params);
    EXPECT_EQ(request.method, method) << methodName(method);
    EXPECT_EQ(request.id, 7u);
    EXPECT_TRUE(readsBack(request.params)) << methodName(method);
    covered.insert(method);
  }
  // The number is kept by hand: a new method needs both a row above and a higher count here.
  EXPECT_EQ(covered.size(), 14u) << "a method without its case";

  // The flags' other values come back too.
  EXPECT_EQ(decodeRecoveryParams(overTheWire(Method::Recovery, encodeParams(RecoveryParams{true})).params),
            RecoveryParams{true});
  EXPECT_EQ(decodeStartupParams(overTheWire(Method::Startup, encodeParams(StartupParams{false})).params),
            StartupParams{false});
}

TEST(Params, RefusalsSayWhichMemberIsWrong) {
  // A missing member is refused with the same words as one of the wrong type. The config is named
  // although the two flags are missing as well, because it is looked at first.
  EXPECT_EQ(decodeConnectParams({{"location", "nl"}}).error().text, R"("config" is not a string)");
  // An empty config passes as a string, so the complaint moves on to the location.
  EXPECT_EQ(decodeConnectParams({{"config", ""}, {"location", 7}}).error().text, R"("location" is not a string)");
  // Params that are not an object are refused like an object without the member, even when the
  // array holds its name.
  EXPECT_EQ(decodeOpenParams(Json::array({"url"})).error().text, R"("url" is not a string)");
  EXPECT_EQ(decodeReadyParams({{"url", nullptr}}).error().text, R"("url" is not a string)");
  // Six characters are not a whole number of base64 groups of four, and the decoder does not fill
  // in the rest.
  EXPECT_FALSE(decodeSaveParams({{"data", "YWJjZA"}}));  // padding missing
}

TEST(LanguagesResult, NullElementsReadAsEmptyAndOtherTypesFail) {
  const std::vector<std::string> languages{"uk-UA", "", "en_GB"};
  // The empty entry in the middle is kept, so the list has the same length and order after the
  // trip.
  EXPECT_EQ(toJson(encodeLanguagesResult(languages)), R"(["uk-UA","","en_GB"])");
  EXPECT_EQ(decodeLanguagesResult(answered(encodeLanguagesResult(languages))), languages);
  EXPECT_EQ(decodeLanguagesResult(Json::parse(R"(["de",null])")), (std::vector<std::string>{"de", ""}));
  // A null result means no languages, unlike the absent result at the end of this test, which is
  // an error.
  EXPECT_EQ(decodeLanguagesResult(Json(nullptr)), std::vector<std::string>{});
  // One wrong element fails the whole list, and the message is the same whether an element or the
  // outer type is wrong.
  for (const char* wrong : {R"(["de",1])", R"([["de"]])", R"({"0":"de"})", "true"}) {
    EXPECT_EQ(decodeLanguagesResult(Json::parse(wrong)).error().text,
              "cannot decode languages: expected an array of strings")
        << wrong;
  }
  EXPECT_EQ(decodeLanguagesResult(std::nullopt).error().text, "unexpected end of JSON input");
}

TEST(LoadResult, BytesTravelAsBase64AndNothingStoredAsEmpty) {
  // The length of 9 counts the seven characters of JSON text plus a NUL and 0xff, which shows that
  // stored data is treated as bytes. Nine bytes fill three base64 groups exactly, so the text has
  // 12 characters and no padding.
  const std::string bytes("{\"a\":1}\x00\xff", 9);
  EXPECT_EQ(encodeLoadResult(bytes), "eyJhIjoxfQD/");
  EXPECT_EQ(decodeLoadResult(answered(encodeLoadResult(bytes))), bytes);
  EXPECT_EQ(encodeLoadResult(""), "");
  EXPECT_EQ(decodeLoadResult(answered(encodeLoadResult(""))), "");
  // Null and empty text both read as nothing stored, so neither is an error.
  EXPECT_EQ(decodeLoadResult(Json(nullptr)), "");
  EXPECT_EQ(decodeLoadResult(Json(12)).error().text, "cannot decode stored data: expected base64 text");
}

TEST(StatusResult, WhatTheHostWritesTheCoreReads) {
  // The handshake left unset here is written as the year 1 zero time, not left out, and the core
  // reads it back as zero.
  StatusResult written;  // no handshake yet
  written.installed = written.running = written.killSwitch = true;
  written.rx = 1234;
  written.tx = 18446744073709551615u;
  written.location = "nl-ams";
  written.started = parseRfc3339("2024-01-01T00:00:00Z").value();
  EXPECT_EQ(toJson(encodeStatusResult(written)),
            R"({"handshake":"0001-01-01T00:00:00Z","installed":true,"killSwitch":true,"location":"nl-ams",)"
            R"("running":true,"rx":1234,"started":"2024-01-01T00:00:00Z","tx":18446744073709551615})");
  const auto read = decodeStatusResult(answered(encodeStatusResult(written)));
  ASSERT_TRUE(read);
  // The expected value is built in the core's own type rather than from the decoder, and rx and tx
  // differ so that swapping them would show.
  TunnelStatus expected;
  expected.Installed = expected.Running = expected.KillSwitch = true;
  expected.RX = 1234;
  expected.TX = 18446744073709551615u;
  expected.Started = written.started;
  expected.Location = "nl-ams";
  EXPECT_EQ(*read, expected);
  EXPECT_TRUE(read->Handshake.isZero());

  // The extension's own values pass through the host; the core refuses what it cannot read.
  written.rx = "lots";
  EXPECT_EQ(encodeStatusResult(written)["rx"], "lots");
  EXPECT_FALSE(decodeStatusResult(answered(encodeStatusResult(written))));
}

TEST(StatusResult, DecodesTheHostsAnswer) {
  auto status = decodeStatusResult(Json::parse(R"({
    "installed": true, "running": true, "rx": 1234, "tx": 18446744073709551615,
    "handshake": "2026-12-16T10:00:00.25+02:00", "started": "0001-01-01T00:00:00Z",
    "location": "nl-ams", "killSwitch": true, "unknown": {"x": 1}})"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Installed && status->Running && status->KillSwitch);
  EXPECT_EQ(status->RX, 1234u);
  EXPECT_EQ(status->TX, 18446744073709551615u);
  // The time keeps its +02:00 offset and its two-digit fraction instead of being turned into UTC,
  // and the unknown member above does no harm.
  EXPECT_EQ(formatRfc3339(status->Handshake), "2026-12-16T10:00:00.25+02:00");
  EXPECT_TRUE(status->Started.isZero());
  EXPECT_EQ(status->Location, "nl-ams");

  // Null members count as missing and leave the defaults, so this equals a fresh TunnelStatus. A
  // null in place of the whole object is accepted too.
  auto empty = decodeStatusResult(Json::parse(R"({"handshake":null,"rx":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TunnelStatus{});
  EXPECT_TRUE(decodeStatusResult(Json(nullptr)));
}

TEST(StatusResult, AnyOtherTypeFailsTheWholeDecode) {
  // Nothing is converted to fit: counters must be whole and not negative, so -1, 1.5 and the text
  // "5" all fail, and 1 does not pass for true. The last two cases have the wrong outer type.
  for (const char* json : {R"({"handshake":12})", R"({"started":"yesterday"})", R"({"rx":-1})", R"({"rx":1.5})",
                           R"({"tx":"5"})", R"({"installed":1})", R"({"location":7})", "[]", "\"x\""}) {
    EXPECT_FALSE(decodeStatusResult(Json::parse(json))) << json;
  }
  EXPECT_FALSE(decodeStatusResult(std::nullopt));  // no result member at all
}

}  // namespace
}  // namespace keln::bridge
