// The whole host program, `Keln --simulate`, with a stand-in core in its bundle's resources:
// the test plays the core through the stand-in and the user through the program's standard
// input, and watches the effects on its standard error.
#include <stdlib.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "tests/host/support/keln_run.h"
#include "tests/host/support/standin_link.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string program = KELN_STANDIN_BUNDLE "/Contents/MacOS/Keln";
const std::string pageUrl = "http://127.0.0.1:45678/" + std::string(64, 'e') + "/";
const std::string stoppedText = "The Keln background process stopped. Reopen Keln to continue.";

// Each test starts the real program and then holds both of its ends: link speaks as the core, keln
// as the user. Most tests call startUp first, so the page is loaded before the behaviour under
// test begins.
class KelnWithAStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a peer that has gone raises SIGPIPE, whose default action would end the whole
    // test process. Ignored, the write returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("KELN_STANDIN_SOCKET", link.socketPath().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(launch());
  }

  // Also used for a second start within one test. A failed ASSERT leaves only this function, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void launch() {
    auto run = KelnRun::start(program, state);
    ASSERT_TRUE(run) << run.error().text;
    keln = std::move(*run);
    auto hello = link.accept();
    ASSERT_TRUE(hello) << hello.error().text;
    started = *hello;
  }

  // One request as the core writes it, and the host's answer.
  json call(const std::string& method, const json& params = nullptr) {
    const auto id = ++lastId;
    EXPECT_TRUE(link.send(json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n"));
    // One request is outstanding at a time, so the next line has to be its answer; the id check
    // confirms it.
    const auto line = link.readLine();
    EXPECT_TRUE(line) << "no answer to " << method;
    // The failure is already recorded. Indexing a null JSON value with "result" gives null again,
    // so callers need no check of their own.
    if (!line) return nullptr;
    auto answer = json::parse(*line);
    EXPECT_EQ(answer["id"], id);
    return answer;
  }

  // What the core does first: languages, its stored record, then its page.
  void startUp() {
    EXPECT_EQ(call("languages")["result"], json({"en-US"}));
    EXPECT_EQ(call("load")["result"], "");
    EXPECT_EQ(call("ready", {{"url", pageUrl}})["result"], nullptr);
    const auto loaded = keln->waitFor("load");
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["url"], pageUrl);
  }

  StandinLink link;
  // Built from link, so it must stay declared after it. Each launch gets this same folder, which
  // lets a second run find what the first one stored.
  const std::filesystem::path state = link.folder() / "state";
  std::unique_ptr<KelnRun> keln;
  json started;
  std::uint64_t lastId = 0;
};

TEST_F(KelnWithAStandIn, StartsTheCoreFromItsBundleAndShowsItsPage) {
  EXPECT_EQ(started["argv"],
            json({std::string(KELN_STANDIN_BUNDLE) + "/Contents/Resources/keln-core", "--native-stdio"}));
  EXPECT_EQ(started["descriptors"].size(), 3u);
  // With the core's error output on the null device, nothing it prints there can mix with the
  // effects read from the program's standard error.
  EXPECT_EQ(started["descriptors"]["2"], "/dev/null");
  ASSERT_NO_FATAL_FAILURE(startUp());
  EXPECT_TRUE(isEffect(keln->effects().front(), "window"));
  EXPECT_EQ(keln->effects().front()["visible"], true);
}

TEST_F(KelnWithAStandIn, TheUsersEventsMoveTheWindowAndQuitDisconnectsFirst) {
  ASSERT_NO_FATAL_FAILURE(startUp());
  // Finds the first window effect from the given position on. If none comes in time the value is
  // null, which equals neither true nor false, so either expectation fails.
  const auto visibility = [this](std::size_t from) {
    return keln->waitFor("window", from).value_or(json{{"visible", nullptr}})["visible"];
  };
  // Counted before the event is sent. Taken afterwards, the mark could already lie past the effect
  // it should find.
  auto mark = keln->count();
  keln->event("close");
  EXPECT_EQ(visibility(mark), false);
  mark = keln->count();
  keln->event("reopen");
  EXPECT_EQ(visibility(mark), true);
  keln->event("close");
  // The mark still dates from before the reopening, so the first window effect after it shows the
  // window. The condition skips that one and waits for the hiding.
  ASSERT_TRUE(keln->waitFor([](const json& e) { return isEffect(e, "window") && e["visible"] == false; }, mark));
  mark = keln->count();
  keln->event("open-keln");
  EXPECT_EQ(visibility(mark), true);
  keln->event("about");
  const auto about = keln->waitFor("about", mark);
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["name"], "Keln");
  EXPECT_EQ((*about)["version"], "0.1.0");
  // The core is still served.
  EXPECT_EQ(call("recovery")["result"], nullptr);

  keln->event("quit");
  EXPECT_TRUE(keln->waitFor("terminate"));
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_TRUE(link.waitInputEnd());
  // The program has exited and can add nothing, so all effects from the first are searched without
  // waiting.
  EXPECT_FALSE(keln->waitFor("alert", 0, 0ms));
}

TEST_F(KelnWithAStandIn, TheCoresQuitEndsTheProgramWithoutAnAlert) {
  ASSERT_NO_FATAL_FAILURE(startUp());
  // The answer has to reach the core before the host ends it; otherwise call would report a
  // missing answer.
  EXPECT_EQ(call("quit")["result"], nullptr);
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_TRUE(link.waitInputEnd());
  const auto effects = keln->effects();
  EXPECT_TRUE(isEffect(effects.back(), "terminate"));
  for (const auto& effect : effects) EXPECT_FALSE(isEffect(effect, "alert")) << effect;
}

TEST_F(KelnWithAStandIn, TheCoresFatalShowsTheKeychainTextThenEnds) {
  EXPECT_EQ(call("languages")["result"], json({"en-US"}));
  // Alerts are dismissed at once here, so the host may end the core before its answer is read.
  ASSERT_TRUE(link.send("{\"id\":2,\"method\":\"fatal\",\"params\":null}\n"));
  EXPECT_EQ(keln->waitExit(), 0);
  // Collected after the exit, so the list is complete. Comparing all of it also shows that the
  // core's end did not add the stopped text as a second alert.
  std::vector<std::string> alerts;
  for (const auto& effect : keln->effects()) {
    if (isEffect(effect, "alert")) alerts.push_back(effect["text"]);
  }
  EXPECT_EQ(alerts,
            std::vector<std::string>{"Could not access macOS Keychain. Unlock your login keychain and try again."});
}

TEST_F(KelnWithAStandIn, ACoreThatStopsIsReportedAndTheHostStaysUntilQuit) {
  ASSERT_NO_FATAL_FAILURE(startUp());
  link.hangUp();
  const auto alert = keln->waitFor("alert");
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["text"], stoppedText);
  // Still there for the user.
  const auto mark = keln->count();
  keln->event("about");
  EXPECT_TRUE(keln->waitFor("about", mark));
  keln->event("quit");
  EXPECT_EQ(keln->waitExit(), 0);
}

TEST_F(KelnWithAStandIn, ACoreWritingWithoutLineFeedsIsEnded) {
  ASSERT_NO_FATAL_FAILURE(startUp());
  // Three million bytes exceed the two mebibytes the host will buffer for one line. The result is
  // left unchecked because the host may end the core before all of it is sent.
  link.send(std::string(3'000'000, 'x'));
  const auto alert = keln->waitFor("alert");
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["text"], stoppedText);
  EXPECT_TRUE(link.waitInputEnd());
  keln->endInput();  // the end of the user's input quits
  EXPECT_EQ(keln->waitExit(), 0);
}

TEST_F(KelnWithAStandIn, OpenAndStartupAreShown) {
  ASSERT_NO_FATAL_FAILURE(startUp());
  EXPECT_EQ(call("open", {{"url", "https://www.keln.net/account/?tab=billing&x=1"}})["result"], nullptr);
  const auto opened = keln->waitFor("open");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["url"], "https://www.keln.net/account/?tab=billing&x=1");
  // A host outside the list is refused with an error in place of a result, and the core goes on
  // being served: the next call succeeds.
  EXPECT_EQ(call("open", {{"url", "https://example.com/"}})["error"],
            "macOS could not complete the VPN operation. Please try again.");
  EXPECT_EQ(call("startup", {{"enabled", true}})["result"], nullptr);
  const auto startup = keln->waitFor("startup");
  ASSERT_TRUE(startup);
  EXPECT_EQ((*startup)["enabled"], true);
}

TEST_F(KelnWithAStandIn, TheRecordAndThePreferenceSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(startUp());
  // With nothing saved, closing only hides the window. The exit at the end of this test can
  // therefore only come from the preference in this record, read back by the second run.
  const std::string blob = R"({"preferences":{"minimizeToTray":false},"session":{"email":"a@keln.test"}})";
  EXPECT_EQ(call("save", {{"data", base64Encode(blob)}})["result"], nullptr);
  keln->event("quit");
  ASSERT_EQ(keln->waitExit(), 0);

  ASSERT_NO_FATAL_FAILURE(launch());
  // A fresh core numbers its requests from one again.
  lastId = 0;
  EXPECT_EQ(call("load")["result"], base64Encode(blob));
  // Without minimizing, the close button quits.
  keln->event("close");
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_TRUE(isEffect(keln->effects().back(), "terminate"));
}

}  // namespace
}  // namespace keln::testing
