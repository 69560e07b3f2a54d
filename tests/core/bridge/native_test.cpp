/*
 * Checks the typed adapters over the bridge: Native for the host's operations, BridgeStore for a
 * saved blob, and requestLanguages. An operation blocks until it is answered, so it runs on
 * another thread while the test reads the request, compares it and replies. The quit tests use a
 * ManualClock, so the delay passes only when the test advances it.
 */
#include "core/bridge/native.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/core/bridge/fake_host.h"
#include "tests/support/manual_clock.h"

namespace keln::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

// The callable is moved into the task, but what it captured by reference must live until the
// result has been fetched.
template <class F>
auto async(F f) {
  return std::async(std::launch::async, std::move(f));
}

TEST(Native, SendsEachOperationAsOneCall) {
  FakeHost host;
  Native native(host.bridge(), {"uk-UA", "en"});
  // The ids in the expected lines follow the order of this table, so a case added or moved means
  // renumbering those after it.
  const struct {
    std::function<keln::Status()> operation;
    std::string line;
  } cases[] = {
      {[&] { return native.Connect("[Interface]", "nl", true, false); },
       R"({"id":1,"method":"connect","params":{"autoReconnect":false,"config":"[Interface]","killSwitch":true,"location":"nl"}})"},
      {[&] { return native.Disconnect(); }, R"({"id":2,"method":"disconnect","params":null})"},
      {[&] { return native.Install(); }, R"({"id":3,"method":"install","params":null})"},
      {[&] { return native.Startup(true); }, R"({"id":4,"method":"startup","params":{"enabled":true}})"},
      {[&] { return native.Recovery(false); }, R"({"id":5,"method":"recovery","params":{"enabled":false}})"},
      {[&] { return native.Open("https://keln.net/a?b=<c>"); },
       R"({"id":6,"method":"open","params":{"url":"https://keln.net/a?b=\u003cc\u003e"}})"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    auto result = async(c.operation);
    EXPECT_EQ(host.nextLine(), c.line);
    // Answering with an error shows that the host's text comes back through the operation
    // unchanged.
    host.answer(++id, nullptr, "host says no");
    EXPECT_EQ(result.get().error().text, "host says no");
  }
  // The list is the one passed to the constructor; no request is sent for it.
  EXPECT_EQ(native.SystemLanguages(), (std::vector<std::string>{"uk-UA", "en"}));
}

TEST(Native, HideWaitsForTheAnswerAndIgnoresIt) {
  FakeHost host;
  Native native(host.bridge(), {});
  auto hidden = async([&] { native.Hide(); });
  EXPECT_EQ(host.nextRequest()["method"], "hide");
  // Still pending after 20 ms without an answer, which shows that Hide does wait. It returns
  // nothing, so the error sent next has nowhere to go.
  EXPECT_EQ(hidden.wait_for(20ms), std::future_status::timeout);
  host.answer(1, nullptr, "ignored");
  hidden.get();
}

TEST(Native, QuitReturnsAtOnceAndAsksTheHostAfterTheDelay) {
  FakeHost host;
  testing::ManualClock clock;
  Native native(host.bridge(), {}, 300ms, clock);
  native.Quit();  // returns without waiting: the clock has not moved
  // The clock may be moved only once the quit is asleep on it. Advancing earlier would let the
  // delay start from the later time, and its deadline would then never be reached.
  ASSERT_TRUE(clock.waitForSleeps(1));
  EXPECT_EQ(clock.deadlines(), std::vector{testing::ManualClock::start() + 300ms});
  clock.advance(300ms);
  EXPECT_EQ(host.nextLine(), R"({"id":1,"method":"quit","params":null})");
  host.answer(1);
}

TEST(Native, ADestroyedAdapterSendsNoPendingQuit) {
  FakeHost host;
  testing::ManualClock clock;
  {
    Native native(host.bridge(), {}, 300ms, clock);
    native.Quit();
    // Without this the adapter could be destroyed before the quit was pending, and the test would
    // prove nothing.
    ASSERT_TRUE(clock.waitForSleeps(1));
  }
  clock.advance(1s);
  // An ordinary call serves as a marker: had the quit been sent, its line would come out first and
  // take id 1.
  auto ping = std::async(std::launch::async, [&] { return host.bridge().call(Method::Hide); });
  EXPECT_EQ(host.nextRequest()["method"], "hide");  // the first line after the quit that never went
  host.answer(1);
  EXPECT_TRUE(ping.get());
}

TEST(Native, StatusDecodesTheRecordOrFails) {
  FakeHost host;
  Native native(host.bridge(), {});
  auto ok = async([&] { return native.Status(); });
  // The text is not needed, but reading it makes sure the call has been sent before its answer is
  // written.
  host.nextLine();
  // Members left out of the record are accepted.
  host.answer(R"({"id":1,"result":{"installed":true,"running":false,"rx":3}})");
  auto status = ok.get();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Installed);
  EXPECT_EQ(status->RX, 3u);

  auto bad = async([&] { return native.Status(); });
  host.nextLine();
  // A handshake given as a number does not decode. The line itself is a valid answer, so this call
  // fails while the channel stays open.
  host.answer(R"({"id":2,"result":{"handshake":17}})");
  EXPECT_FALSE(bad.get());
  EXPECT_FALSE(host.bridge().closed().raised());
}

TEST(BridgeStore, LoadsAndSavesBase64Blobs) {
  FakeHost host;
  BridgeStore store(host.bridge());
  // An empty string and an explicit null both load as an empty blob, while an answer with no
  // result at all is a failure. The first entry is the base64 form of {"a":1}.
  const struct {
    std::string answer;
    std::optional<std::string> blob;  // nothing: the load fails
  } loads[] = {
      {R"({"id":1,"result":"eyJhIjoxfQ=="})", R"({"a":1})"},
      {R"({"id":2,"result":""})", ""},
      {R"({"id":3,"result":null})", ""},
      {R"({"id":4})", std::nullopt},
      {R"({"id":5,"result":12})", std::nullopt},
      {R"({"id":6,"result":"not base64!"})", std::nullopt},
      {R"({"id":7,"error":"Keychain locked"})", std::nullopt},
  };
  for (const auto& load : loads) {
    auto loaded = async([&] { return store.Load(); });
    EXPECT_EQ(host.nextRequest()["method"], "load");
    host.answer(load.answer);
    auto blob = loaded.get();
    EXPECT_EQ(blob.has_value(), load.blob.has_value()) << load.answer;
    // Both are checked because a mismatch above does not stop the test, and reading an absent
    // value would be undefined.
    if (blob && load.blob) {
      EXPECT_EQ(*blob, *load.blob);
    }
  }

  auto saved = async([&] { return store.Save(std::string("\x00\xff<", 3)); });
  // The bytes 00 FF 3C split into the 6-bit groups 0, 15, 60 and 60, which are "AP88". The id is 8
  // because seven loads came before.
  EXPECT_EQ(host.nextLine(), R"({"id":8,"method":"save","params":{"data":"AP88"}})");
  host.answer(8);
  EXPECT_TRUE(saved.get());
}

TEST(Languages, DecodesTheHostsList) {
  FakeHost host;
  auto asked = async([&] { return requestLanguages(host.bridge()); });
  EXPECT_EQ(host.nextLine(), R"({"id":1,"method":"languages","params":null})");
  host.answer(R"({"id":1,"result":["de-AT","en_US"]})");
  EXPECT_EQ(asked.get(), (std::vector<std::string>{"de-AT", "en_US"}));

  auto wrong = async([&] { return requestLanguages(host.bridge()); });
  host.nextLine();
  // A bare string is refused, not taken as a list of one language.
  host.answer(R"({"id":2,"result":"de"})");
  EXPECT_FALSE(wrong.get());
}

}  // namespace
}  // namespace keln::bridge
