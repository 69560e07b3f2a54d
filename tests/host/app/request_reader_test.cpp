// The core's output cut into requests: lines from one buffer however the reads fall, the drop
// rules, and the bound on what the host holds.
#include <gtest/gtest.h>

#include <vector>

#include "host/request_reader.h"

namespace keln::host {
namespace {

// One reader serves the whole test, so the unfinished tail of one append is still there for the
// next. The tests read requests right after append returns, which relies on the callback running
// inside that call.
struct Reading : ::testing::Test {
  RequestReader reader;
  std::vector<bridge::Request> requests;

  bool append(std::string_view bytes) {
    return reader.append(bytes, [this](bridge::Request request) { requests.push_back(std::move(request)); });
  }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> seen;
    for (const auto& request : requests) seen.push_back(request.id);
    return seen;
  }
};

// Both lines end in a line feed, so nothing may stay behind: buffered has to fall back to zero
// once the second request is handed over.
TEST_F(Reading, TwoRequestsInOneReadAreEachHandedOverOnce) {
  ASSERT_TRUE(
      append("{\"id\":1,\"method\":\"status\",\"params\":null}\n{\"id\":2,\"method\":\"hide\",\"params\":null}\n"));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(requests[1].method, bridge::Method::Hide);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST_F(Reading, ARequestSplitOverThreeReadsIsHandedOverOnceComplete) {
  ASSERT_TRUE(append("{\"id\":3,\"met"));
  ASSERT_TRUE(append("hod\":\"connect\",\"params\":{\"location\":\"de"));
  EXPECT_TRUE(requests.empty());
  // This read finishes request 3 and begins another. Only the 8 bytes after the line feed,
  // {"id":4, with its comma, remain buffered.
  ASSERT_TRUE(append("-fra\"}}\n{\"id\":4,"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, 3u);
  EXPECT_EQ(requests[0].params, nlohmann::json({{"location", "de-fra"}}));
  EXPECT_EQ(reader.buffered(), 8u);
}

TEST_F(Reading, LinesThatAreNotRequestsAreDropped) {
  // An id counts by its value, not its spelling: 7.0 reads as 7 and 1e2 as 100, while 1.5 and -1
  // are dropped. The largest accepted id is 18446744073709551615, the top of an unsigned 64-bit
  // integer, and one more is refused. A carriage return before the line feed is plain JSON
  // whitespace, so that line still reads.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {R"({"id":7,"method":"hide"})", 7},
      {R"({"id":7.0,"method":"hide"})", 7},
      {R"({"id":1e2,"method":"hide"})", 100},
      {R"({"id":18446744073709551615,"method":"hide"})", 18446744073709551615u},
      {R"({"id":7,"method":"hide"})"
       "\r",
       7},
      {R"({"id":-1,"method":"hide"})", std::nullopt},
      {R"({"id":1.5,"method":"hide"})", std::nullopt},
      {R"({"id":"7","method":"hide"})", std::nullopt},
      {R"({"id":18446744073709551616,"method":"hide"})", std::nullopt},
      {R"({"id":null,"method":"hide"})", std::nullopt},
      {R"({"method":"hide"})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"id":7,"method":7})", std::nullopt},
      {"", std::nullopt},
      {"[{\"id\":7,\"method\":\"hide\"}]", std::nullopt},
      {"null", std::nullopt},
      {"{\"id\":7,\"method\":\"hide\"} trailing", std::nullopt},
      {"{\"id\":7,\"method\":\"hide\"", std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    requests.clear();
    // A dropped line is no failure: append has to return true for the bad cases too, as false is
    // kept for overflow.
    ASSERT_TRUE(append(std::string(line) + "\n"));
    if (id) {
      ASSERT_EQ(requests.size(), 1u) << line;
      EXPECT_EQ(requests[0].id, *id) << line;
    } else {
      EXPECT_TRUE(requests.empty()) << line;
    }
  }
}

TEST_F(Reading, ParamsThatAreNotAnObjectReadAsEmpty) {
  // The first case leaves params out altogether. It and the wrong types must all give an empty
  // object, so code that handles a request can look up keys without checking the type first.
  for (const auto* params : {"", ",\"params\":null", ",\"params\":[1]", ",\"params\":\"x\"", ",\"params\":{}"}) {
    requests.clear();
    ASSERT_TRUE(append(std::string("{\"id\":1,\"method\":\"recovery\"") + params + "}\n"));
    ASSERT_EQ(requests.size(), 1u) << params;
    EXPECT_EQ(requests[0].params, nlohmann::json::object()) << params;
  }
}

TEST_F(Reading, TheBufferHoldsAtMostTwoMebibytes) {
  // Exactly the limit, a whole line with its line feed: read.
  std::string line = R"({"id":1,"method":"save","params":{"data":")";
  const std::string end = "\"}}\n";
  // The filler takes what the opening and the ending leave over, so the total is the limit to the
  // byte.
  line += std::string(RequestReader::maxBufferBytes - line.size() - end.size(), 'A') + end;
  ASSERT_EQ(line.size(), RequestReader::maxBufferBytes);
  ASSERT_TRUE(append(line));
  EXPECT_EQ(requests.size(), 1u);

  // One byte more, in pieces: nothing of it is processed.
  requests.clear();
  line.insert(line.size() - end.size(), "A");
  // The first million bytes fit and are held. The second piece crosses the limit by one byte, and
  // although it brings the line feed that would complete the request, the request must not come
  // out.
  ASSERT_TRUE(append(std::string_view(line).substr(0, 1'000'000)));
  EXPECT_FALSE(append(std::string_view(line).substr(1'000'000)));
  EXPECT_TRUE(requests.empty());
}

TEST_F(Reading, ThreeMegabytesWithoutALineFeedOverflow) {
  const std::string chunk(65'536, 'x');
  bool within = true;
  std::size_t fed = 0;
  while (within && fed < 3'000'000) {
    // At two mebibytes, 32 chunks of 65,536 bytes fill the buffer exactly and the 33rd is refused.
    // That makes fed the limit plus one chunk, the most the last check allows.
    within = append(chunk);
    fed += chunk.size();
  }
  EXPECT_FALSE(within);
  EXPECT_GT(fed, RequestReader::maxBufferBytes);
  EXPECT_LE(fed, RequestReader::maxBufferBytes + chunk.size());
}

}  // namespace
}  // namespace keln::host
