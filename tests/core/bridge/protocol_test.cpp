// The bridge's lines: the method names, requests as the core writes and the host reads them,
// answers as the host writes and the core reads them.
#include "core/bridge/protocol.h"

#include <gtest/gtest.h>

namespace keln::bridge {
namespace {

// The table is checked in both directions, so a name must come out of methodName and lead back to
// the same method through methodNamed. Rows are kept by hand, and a new method needs its own.
TEST(Methods, EachHasItsWireNameAndIsFoundByItExactly) {
  const std::pair<Method, std::string_view> names[] = {
      {Method::Languages, "languages"},
      {Method::Load, "load"},
      {Method::Save, "save"},
      {Method::Status, "status"},
      {Method::Install, "install"},
      {Method::Connect, "connect"},
      {Method::Disconnect, "disconnect"},
      {Method::Recovery, "recovery"},
      {Method::Startup, "startup"},
      {Method::Open, "open"},
      {Method::Hide, "hide"},
      {Method::Quit, "quit"},
      {Method::Fatal, "fatal"},
      {Method::Ready, "ready"},
  };
  for (const auto& [method, name] : names) {
    EXPECT_EQ(methodName(method), name);
    EXPECT_EQ(methodNamed(name), method) << name;
  }
  // Lookup is by the whole name: a capital letter, a space on either side, empty text and a longer
  // word starting with a known name ("loadAll") all find nothing.
  for (const auto* other : {"Hide", "ready ", " quit", "", "ping", "loadAll"}) {
    EXPECT_FALSE(methodNamed(other)) << other;
  }
}

TEST(RequestLine, IsWrittenWithSortedParamsAndReadBack) {
  const nlohmann::json params = {{"url", "https://keln.net/a?b=<c>"}, {"enabled", true}};
  // The id is the largest unsigned 64-bit value. Carried through a double it would round up to
  // 2^64, so this pins exact integer handling on both sides.
  const auto line = encodeRequest(18446744073709551615u, Method::Open, params);
  // Members come out in key order, "enabled" before "url" although params lists them the other way
  // round, and angle brackets are escaped inside strings. Reading undoes the escapes, so the
  // params compare equal again.
  EXPECT_EQ(line, R"({"id":18446744073709551615,"method":"open","params":{"enabled":true,)"
                  R"("url":"https://keln.net/a?b=\u003cc\u003e"}})");
  const auto request = decodeRequest(line);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 18446744073709551615u);
  EXPECT_EQ(request->method, Method::Open);
  EXPECT_EQ(request->params, params);

  // Null params stay null on the wire but are read as an empty object, so the reader of a request
  // can look for members without handling null first.
  EXPECT_EQ(encodeRequest(1, Method::Hide, nullptr), R"({"id":1,"method":"hide","params":null})");
  const auto none = decodeRequest(encodeRequest(1, Method::Hide, nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->params, nlohmann::json::object());
}

// Decoding keeps the id and the params and only leaves the method empty, so the receiver still
// knows which request to answer.
TEST(RequestLine, AnUnknownMethodIsStillARequest) {
  const auto request = decodeRequest(R"({"id":3,"method":"Hide","params":{"x":1}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 3u);
  EXPECT_FALSE(request->method);
  EXPECT_EQ(request->params, nlohmann::json({{"x", 1}}));
}

TEST(AnswerLine, ResultsAndErrorsAreWrittenAsTheCoreReadsThem) {
  const nlohmann::json result = {{"rx", 1}, {"location", "<nl>"}};
  const auto line = encodeResult(7, result);
  EXPECT_EQ(line, R"({"id":7,"result":{"location":"\u003cnl\u003e","rx":1}})");
  const auto read = decodeAnswer(line);
  ASSERT_TRUE(read && read->result);
  EXPECT_EQ(read->id, 7u);
  EXPECT_EQ(*read->result, result);
  EXPECT_EQ(read->error, "");

  const auto failed = encodeError(8, "No \u2192 \"way\"");
  // Here the members are not in key order: "result" comes before "error" and is written as null.
  // Quotes are escaped while the arrow stays as plain UTF-8.
  EXPECT_EQ(failed, "{\"id\":8,\"result\":null,\"error\":\"No \u2192 \\\"way\\\"\"}");
  const auto refused = decodeAnswer(failed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, 8u);
  EXPECT_EQ(refused->error, "No \u2192 \"way\"");
}

TEST(AnswerLine, KeepsResultAbsentApartFromNull) {
  auto absent = decodeAnswer(R"({"id":7})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->id, 7u);
  EXPECT_FALSE(absent->result);

  // A null result fills the optional with a JSON null, while a missing one leaves it empty. Record
  // decoders such as decodeStatusResult rely on this: they accept null and refuse an absent
  // result.
  auto null = decodeAnswer(R"({"id":7,"result":null})");
  ASSERT_TRUE(null && null->result);
  EXPECT_TRUE(null->result->is_null());

  // An "error" of null reads as empty text, the same as no error member.
  auto biggest = decodeAnswer(R"({"id":18446744073709551615,"result":[1],"error":null})");
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->id, 18446744073709551615u);
  EXPECT_EQ(*biggest->result, nlohmann::json::array({1}));
  EXPECT_EQ(biggest->error, "");

  // A bare null is accepted as an answer with every member missing, which gives it id 0.
  auto nullLine = decodeAnswer("null");
  ASSERT_TRUE(nullLine);
  EXPECT_EQ(nullLine->id, 0u);
}

}  // namespace
}  // namespace keln::bridge
