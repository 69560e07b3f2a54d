/*
 * Exercises the bridge, which writes calls as JSON lines and pairs the host's answer lines with
 * them by id. A call blocks until its answer, its timeout or the end of the channel, so most tests
 * start it on another thread and play the host themselves through FakeHost. They read the request
 * line before answering, because an answer that no call is waiting for is dropped.
 */
#include "core/bridge/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/core/bridge/fake_host.h"
#include "tests/support/eventually.h"

namespace keln::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

// The method and parameters are copied into the task, since this function returns before the call
// ends. The bridge is held by reference and must outlive the call; the tests declare the host
// before the future, whose destructor waits for the task.
std::future<keln::Status> callAsync(Bridge& bridge, Method method, nlohmann::json params = nullptr) {
  return std::async(std::launch::async, [&bridge, method, params] { return bridge.call(method, params); });
}

TEST(Bridge, WritesRequestsWithSortedMembersAndIdsFromOne) {
  FakeHost host;
  auto first = callAsync(host.bridge(), Method::Status);
  EXPECT_EQ(host.nextLine(), R"({"id":1,"method":"status","params":null})");
  host.answer(1, nullptr, "no");
  EXPECT_EQ(first.get().error().text, "no");

  auto second = callAsync(host.bridge(), Method::Connect,
                          {{"location", "nl"}, {"config", "a<b>&c"}, {"killSwitch", true}, {"autoReconnect", false}});
  EXPECT_EQ(host.nextLine(),
            R"({"id":2,"method":"connect","params":{"autoReconnect":false,"config":"a\u003cb\u003e\u0026c",)"
            R"("killSwitch":true,"location":"nl"}})");
  host.answer(R"({"id":2,"result":null,"error":null})");
  EXPECT_TRUE(second.get());
}

TEST(Bridge, PairsAnswersGivenInAnyOrderWithTheirCalls) {
  FakeHost host;
  constexpr int callers = 16;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < callers; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      std::string seen;
      // The handler runs before call returns, so seen is already filled when it is read below.
      auto status = host.bridge().call(Method::Status, {{"n", i}}, [&](const std::optional<nlohmann::json>& result) {
        seen = result->get<std::string>();
        return keln::Status{};
      });
      return status ? seen : status.error().text;
    }));
  }
  std::vector<nlohmann::json> requests;
  for (int i = 0; i < callers; ++i) requests.push_back(host.nextRequest());
  // Answers go out in the reverse of the order in which the requests arrived. The callers race for
  // ids, so an id says nothing about the caller; the answer repeats the n of its own request, and
  // a mixed-up pairing would show as a wrong number.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    host.answer((*it)["id"].get<std::uint64_t>(), "n=" + std::to_string((*it)["params"]["n"].get<int>()));
  }
  for (int i = 0; i < callers; ++i) EXPECT_EQ(results[i].get(), "n=" + std::to_string(i));
}

TEST(Bridge, DropsDuplicateUnknownAndLateAnswersWithoutClosing) {
  // The short timeout holds for each call on this host, so the later ones must be answered within
  // 50 ms too.
  FakeHost host(50ms);
  EXPECT_EQ(host.bridge().call(Method::Hide).error().text, timeoutText);  // nobody answers
  // The request that timed out is still in the pipe and has to be read first, or it would be taken
  // for the next one.
  ASSERT_TRUE(host.nextLine());
  host.answer(1);       // late
  host.answer(99);      // unknown
  // A null line decodes like an answer without an id. Ids start at 1, so no call can be waiting
  // for 0.
  host.answer("null");  // identifier 0

  auto call = callAsync(host.bridge(), Method::Disconnect);
  // The id of the call that timed out is not used again, so its late answer cannot reach a newer
  // call.
  EXPECT_EQ(host.nextRequest()["id"], 2);
  host.answer(2, nullptr, "first");
  host.answer(2, nullptr, "second");
  EXPECT_EQ(call.get().error().text, "first");

  auto next = callAsync(host.bridge(), Method::Install);
  EXPECT_EQ(host.nextRequest()["id"], 3);
  host.answer(3);
  EXPECT_TRUE(next.get());
  EXPECT_FALSE(host.bridge().closed().raised());
}

TEST(Bridge, EndOfInputFailsWaitingAndLaterCallsWithEOF) {
  FakeHost host;
  auto waiting = callAsync(host.bridge(), Method::Status);
  ASSERT_TRUE(host.nextLine());
  host.hangUp();
  EXPECT_EQ(waiting.get().error().text, "EOF");
  EXPECT_TRUE(host.bridge().closed().waitFor(keln::testing::patience));
  EXPECT_EQ(host.bridge().call(Method::Status).error().text, "EOF");
  EXPECT_EQ(host.nextRequest()["id"], 2);  // the line is still written
}

TEST(Bridge, LinesThatDoNotDecodeEndTheChannel) {
  // Each line gets a fresh host, since it ends the channel. 18446744073709551616 is 2^64, one more
  // than an id can hold. The length 16 counts 8 bytes of object, the zero byte and 7 of "garbage";
  // without it the string would stop at the zero byte and be a valid answer.
  const std::string endings[] = {
      "",                                // empty line
      R"({"id":"1"})",                   // string id
      R"({"id":-1})",                    // negative id
      R"({"id":1.5})",                   // fraction
      R"({"id":18446744073709551616})",  // beyond 64 bits
      R"({"id":1,"error":5})",           // error not a string
      R"({"id":1,"error":{}})",
      "[1]",
      "\"text\"",
      "7",
      "{",
      R"({"id":1} x)",
      std::string("{\"id\":1}\0garbage", 16),                                        // the whole line counts
      R"({"id":1,"result":)" + std::string(600, '[') + std::string(600, ']') + "}",  // too deep
  };
  for (const auto& line : endings) {
    FakeHost host;
    auto waiting = callAsync(host.bridge(), Method::Status);
    ASSERT_TRUE(host.nextLine());
    host.answer(line);
    EXPECT_EQ(waiting.get().error().text, "EOF") << line;
    // Nothing waits here: the channel must already be marked closed when the pending call fails.
    EXPECT_TRUE(host.bridge().closed().raised()) << line;
  }
}

TEST(Bridge, AnswersThatDecodeKeepTheChannelOpen) {
  // A missing or null error and an empty one all count as success, and unknown members are
  // ignored. A non-empty error fails its own call but leaves the channel open.
  const struct {
    std::string line;
    bool succeeds;
  } answers[] = {
      {R"({"id":1,"result":null,"error":null})", true},
      {R"({"id":1})", true},
      {R"({"id":1,"error":""})", true},
      {R"({"id":1,"error":"denied","extra":[1,{"a":2}]})", false},
      {"  {\"id\" : 1 }  \r", true},  // CR before LF dropped
      {R"({"id":1,"id":1})", true},
      {"{\"id\":1,\"result\":\"caf\xC3\"}", true},  // bad UTF-8 is read as U+FFFD
  };
  for (const auto& a : answers) {
    FakeHost host;
    auto waiting = callAsync(host.bridge(), Method::Hide);
    ASSERT_TRUE(host.nextLine());
    host.answer(a.line);
    EXPECT_EQ(waiting.get().has_value(), a.succeeds) << a.line;
    EXPECT_FALSE(host.bridge().closed().raised()) << a.line;
  }
}

TEST(Bridge, AnErrorWithInvalidUtf8ArrivesRepaired) {
  FakeHost host;
  auto waiting = callAsync(host.bridge(), Method::Hide);
  ASSERT_TRUE(host.nextLine());
  host.answer("{\"id\":1,\"error\":\"denied \xFF\"}");
  // EF BF BD is U+FFFD in UTF-8, put in place of the invalid byte FF.
  EXPECT_EQ(waiting.get().error().text, "denied \xEF\xBF\xBD");
  EXPECT_FALSE(host.bridge().closed().raised());
}

TEST(Bridge, FinalLineWithoutLineFeedIsRead) {
  FakeHost host;
  auto waiting = callAsync(host.bridge(), Method::Hide);
  ASSERT_TRUE(host.nextLine());
  host.write(R"({"id":1,"error":"last words"})");  // no LF, then the end of input
  host.hangUp();
  EXPECT_EQ(waiting.get().error().text, "last words");
}

TEST(Bridge, WriteFailureIsReturned) {
  FakeHost host;
  // With the reading end closed, the write itself fails. The text of the error is left open; it
  // just must not be confused with the end of input or a timeout.
  host.stopReading();
  const auto status = host.bridge().call(Method::Status);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text, "EOF");
  EXPECT_NE(status.error().text, timeoutText);
}

}  // namespace
}  // namespace keln::bridge
