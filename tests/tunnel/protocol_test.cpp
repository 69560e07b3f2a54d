/*
 * Pins down how the tunnel protocol's text is read and written: strict JSON, request lines,
 * manager records and the lines a server sends. Much of the input is malformed, and its exact
 * error text is usually compared, so rewording a message in the decoders breaks these tests. Each
 * decoder is driven directly with strings or JSON values, and no test shares state with another.
 * The record tests also go the other way, from a record to text and back through the strict
 * decoder.
 */
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "tunnel/protocol/manager_record.h"
#include "tunnel/protocol/messages.h"
#include "tunnel/protocol/strict_json.h"

namespace keln::tunnel {
namespace {

TEST(StrictJsonTest, RefusesWhatCouldHideOrExhaust) {
  EXPECT_TRUE(decodeStrictJson(R"({"a":[1,{"b":null}],"c":"x"})"));
  // A repeated name is refused at the top and inside a nested object alike: a reader that keeps
  // the first value and one that keeps the last would disagree about the same text.
  EXPECT_EQ(decodeStrictJson(R"({"a":1,"a":2})").error().text, "the member \"a\" appears twice");
  EXPECT_EQ(decodeStrictJson(R"({"o":{"a":1,"a":1}})").error().text, "the member \"a\" appears twice");
  EXPECT_TRUE(decodeStrictJson(R"([{"a":1},{"a":1}])"));  // the same name in sibling objects is fine
  // Sixteen levels are the most allowed. The limit acts on the way down: 17 brackets that do close
  // are refused, and 100000 that never close give the same depth error instead of a syntax error
  // at the end of the text.
  EXPECT_TRUE(decodeStrictJson(std::string(16, '[') + std::string(16, ']')));
  EXPECT_EQ(decodeStrictJson(std::string(17, '[') + std::string(17, ']')).error().text, "nested deeper than 16 levels");
  EXPECT_EQ(decodeStrictJson(std::string(100000, '[')).error().text, "nested deeper than 16 levels");
  // A second top-level value, a byte that is not UTF-8 and an empty text must fail too; their
  // wording is left open here.
  EXPECT_FALSE(decodeStrictJson(R"({"a":1} {"a":2})"));
  EXPECT_FALSE(decodeStrictJson("{\"a\":\"\xff\"}"));
  EXPECT_FALSE(decodeStrictJson(""));
  // What a lenient reader would skip: none of it is JSON.
  const std::vector<std::pair<std::string, std::string>> lenient{
      {"{\"a\":1} // note", "not valid JSON at byte 9"},
      {"/* note */ {\"a\":1}", "not valid JSON at byte 1"},
      {"\xEF\xBB\xBF{\"a\":1}", "a byte-order mark is not JSON"},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), "a NUL byte at byte 8 is not JSON"},
      {std::string("{\"a\":\"x\0\"}", 10), "a NUL byte at byte 8 is not JSON"},
  };
  // Byte positions count from 1: in the first case the seven bytes of the object and a space
  // precede the slash, hence byte 9. The NUL cases pass their lengths, 15 and 10, because a string
  // built from the bare literal would end at the NUL and lose what follows it.
  for (const auto& [text, error] : lenient) {
    auto decoded = decodeStrictJson(text);
    EXPECT_FALSE(decoded) << text;
    // EXPECT_FALSE does not end the test, so the error is read only when there is one.
    if (!decoded) {
      EXPECT_EQ(decoded.error().text, error);
    }
  }
}

struct RequestCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the list and hold
  // only letters, digits or underscores.
  std::string name;
  std::string line;
  // Set when the line carried a valid id and went wrong elsewhere, so that the sender can match
  // the refusal to its request; empty when the id itself could not be read.
  std::optional<std::uint64_t> id;  // in the refusal
  std::string error;
};

class RequestDecodingTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestDecodingTest, RefusesWithItsIdWhenReadable) {
  auto request = decodeRequest(GetParam().line);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().id, GetParam().id);
  EXPECT_EQ(request.error().code, ErrorCode::InvalidRequest);
  EXPECT_EQ(request.error().message, GetParam().error);
}

// The prefix registers these as Cases/RequestDecodingTest, apart from the plain TEST of the same
// suite name below; gtest does not let one suite mix fixtures.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDecodingTest,
    testing::Values(
        RequestCase{"NotJson", "loadAll", std::nullopt, "not valid JSON at byte 1"},
        RequestCase{"NotObject", "[1]", std::nullopt, "a request must be a JSON object"},
        RequestCase{"NoId", R"({"method":"loadAll"})", std::nullopt, "id must be a non-negative integer"},
        RequestCase{"NegativeId", R"({"id":-1,"method":"loadAll"})", std::nullopt, "id must be a non-negative integer"},
        RequestCase{"FractionId", R"({"id":1.5,"method":"loadAll"})", std::nullopt,
                    "id must be a non-negative integer"},
        RequestCase{"NoMethod", R"({"id":7})", 7, "request lacks the member method"},
        RequestCase{"UnknownMember", R"({"id":7,"method":"loadAll","extra":1})", 7,
                    "request has an unknown member \"extra\""},
        RequestCase{"MethodNotString", R"({"id":7,"method":1})", 7, "method must be a string"},
        RequestCase{"ParamsNotObject", R"({"id":7,"method":"loadAll","params":[]})", 7, "params must be an object"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(RequestDecodingTest, ReadsAWellFormedRequest) {
  // The id is 2^64 - 1, the largest a uint64 holds; going through a signed integer or a double
  // would change it.
  auto request = decodeRequest(R"({"id":18446744073709551615,"method":"status","params":{"manager":"m"}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 18446744073709551615u);
  EXPECT_EQ(request->method, "status");
  EXPECT_EQ(request->params.at("manager"), "m");
  auto bare = decodeRequest(R"({"id":0,"method":"loadAll"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->params.is_object());
}

TEST(ManagerRecordTest, WritesAndReadsBackEveryMember) {
  // Neighbouring flags differ (true, false, then true, false, true), so swapping two adjacent ones
  // in the writer or reader shows up.
  TunnelManagerRecord manager{
      "0123", "Keln Desktop", true, false,
      TunnelProtocolRecord{
          "com.example.provider", "Keln WireGuard", {{"location", "nl-ams"}, {"format", 1}}, true, false, true}};
  JsonWriter out;
  writeManager(out, manager);
  // The text is compared byte for byte, member order included. The configuration was given with
  // location first and comes out with format first, as its keys are written sorted.
  EXPECT_EQ(out.text(),
            R"({"identifier":"0123","localizedDescription":"Keln Desktop","enabled":true,"onDemandEnabled":false,)"
            R"("protocol":{"providerBundleIdentifier":"com.example.provider","serverAddress":"Keln WireGuard",)"
            R"("providerConfiguration":{"format":1,"location":"nl-ams"},"includeAllNetworks":true,)"
            R"("excludeLocalNetworks":false,"enforceRoutes":true}})");
  auto read = readManager(*decodeStrictJson(out.text()));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, manager);

  // A record without a protocol must survive the round trip as well, and not come back with an
  // empty one.
  manager.protocol.reset();
  JsonWriter bare;
  writeManager(bare, manager);
  EXPECT_EQ(*readManager(*decodeStrictJson(bare.text())), manager);
}

TEST(ManagerRecordTest, RefusesWrongShapes) {
  // The valid base of all the cases: an empty identifier and a null protocol are both accepted.
  const nlohmann::json good = nlohmann::json::parse(
      R"({"identifier":"","localizedDescription":"d","enabled":true,"onDemandEnabled":false,"protocol":null})");
  // Each change breaks one rule, and the length cases sit one byte past their limits: 256 against
  // 255, 1025 against 1024.
  const std::vector<std::pair<std::function<void(nlohmann::json&)>, std::string>> cases{
      {[](auto& m) { m.erase("enabled"); }, "manager lacks the member enabled"},
      {[](auto& m) { m["colour"] = "red"; }, "manager has an unknown member \"colour\""},
      {[](auto& m) { m["enabled"] = 1; }, "enabled must be true or false"},
      {[](auto& m) { m["identifier"] = std::string(256, 'i'); }, "identifier is longer than 255 bytes"},
      {[](auto& m) { m["localizedDescription"] = std::string(1025, 'd'); },
       "localizedDescription is longer than 1024 bytes"},
      {[](auto& m) { m["protocol"] = "x"; }, "protocol must be an object or null"},
      {[](auto& m) { m["protocol"] = nlohmann::json::object(); }, "protocol lacks the member providerBundleIdentifier"},
      {[](auto& m) {
         // The single value of 17000 bytes already exceeds 16 KiB, which is 16384 bytes; the other
         // members are valid, so only the size can be refused.
         m["protocol"] = {{"providerBundleIdentifier", "p"},
                          {"serverAddress", "s"},
                          {"providerConfiguration", {{"k", std::string(17000, 'v')}}},
                          {"includeAllNetworks", true},
                          {"excludeLocalNetworks", false},
                          {"enforceRoutes", true}};
       },
       "providerConfiguration is larger than 16 KiB"},
      {[](auto& m) {
         // Null may stand for a missing protocol, but not for a missing configuration inside one.
         m["protocol"] = {{"providerBundleIdentifier", "p"},  {"serverAddress", "s"},
                          {"providerConfiguration", nullptr}, {"includeAllNetworks", true},
                          {"excludeLocalNetworks", false},    {"enforceRoutes", true}};
       },
       "providerConfiguration must be an object"},
  };
  // If the base itself were refused, the cases below would prove nothing about their changes.
  ASSERT_TRUE(readManager(good));
  for (const auto& [change, error] : cases) {
    // Works on a fresh copy, so that no change carries over into the next case.
    auto value = good;
    change(value);
    auto read = readManager(value);
    ASSERT_FALSE(read) << error;
    EXPECT_EQ(read.error().text, error);
  }
}

TEST(ServerLineTest, TellsAnswersFromEvents) {
  auto event =
      decodeServerLine(R"({"event":"status","manager":"m","status":3,"connectedDate":"2025-01-02T03:04:05Z"})");
  ASSERT_TRUE(event);
  // std::get throws if the line was decoded as the other kind, which fails the test.
  const auto& status = std::get<StatusEvent>(*event);
  EXPECT_EQ(status.manager, "m");
  EXPECT_EQ(status.state.status, ConnectionStatus::Connected);
  EXPECT_EQ(formatRfc3339(*status.state.connectedDate), "2025-01-02T03:04:05Z");

  auto refusal = decodeServerLine(R"({"id":4,"error":{"code":"notFound","message":"gone"}})");
  ASSERT_TRUE(refusal);
  const auto& answer = std::get<Answer>(*refusal);
  EXPECT_EQ(answer.id, 4u);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, ErrorCode::NotFound);
  EXPECT_EQ(answer.error->message, "gone");

  // With both a result and an error, a line could be taken as success or as refusal, so it is
  // neither.
  EXPECT_FALSE(decodeServerLine(R"({"id":4,"result":{},"error":{"code":"failed","message":"x"}})"));
  EXPECT_FALSE(decodeServerLine(R"({"event":"status","manager":"m","status":6,"connectedDate":null})"));
}

}  // namespace
}  // namespace keln::tunnel
