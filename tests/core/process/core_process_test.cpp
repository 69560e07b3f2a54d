// The real keln-core, driven through its pipes the way the host drives it.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <regex>

#include "core/base/encoding.h"
#include "keln/version.h"
#include "tests/core/process/scripted_host.h"
#include "tests/support/raw_http.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;

// The ready URL cut in two: the address serves both for connecting and for the Host header, and
// the prefix begins and ends with a slash, so a route is simply appended, as in prefix + "state".
struct PageAddress {
  std::string address;  // "127.0.0.1:PORT"
  std::string prefix;   // "/TOKEN/"
};

// A URL of another shape fails the test but does not stop it: the unmatched groups convert to
// empty strings, so the caller goes on with an empty address and its first exchange fails too.
PageAddress splitUrl(const std::string& url) {
  std::smatch match;
  // The whole URL must match: group 1 takes the loopback address with its port, group 2 the token
  // of exactly 64 lower-case hex digits with the slashes on both sides.
  EXPECT_TRUE(std::regex_match(url, match, std::regex(R"(http://(127\.0\.0\.1:[0-9]+)(/[0-9a-f]{64}/))"))) << url;
  return {match[1], match[2]};
}

// Builds the raw text of a request, so the cases can also send what a well-behaved client would
// not. Each extra header must bring its own line ending, because the text is spliced in between
// the Host line and the lines that follow.
std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extraHeaders = "", const std::string& body = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders;
  // A POST states its length even when the body is empty, as "Content-Length: 0"; a GET without a
  // body has no such line.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking for the connection to be closed lets the end of the connection mark the end of the
  // response.
  return text + "Connection: close\r\n\r\n" + body;
}

// Status 2 sets a refused command line apart from the 127 that the forked child returns when the
// core cannot be executed, and from the 128 and up that waitExit reports for a death by signal.
TEST(CoreProcess, WrongCommandLinesExitWithStatusTwoAndWriteNothing) {
  // Near misses of the two accepted forms: no arguments, a trailing extra one, a missing or
  // unknown edition, "Linux" with a capital, and the right options in the wrong order. The
  // arguments therefore count by position and by case.
  const std::vector<std::vector<std::string>> commandLines = {{},
                                                              {"--native-stdio", "extra"},
                                                              {"--stdio"},
                                                              {"--native-stdio="},
                                                              {"--native-stdio", "--edition"},
                                                              {"--native-stdio", "--edition", "mac"},
                                                              {"--native-stdio", "--edition", "Linux"},
                                                              {"--edition", "linux", "--native-stdio"},
                                                              {"--native-stdio", "--edition", "linux", "extra"}};
  for (const auto& arguments : commandLines) {
    ScriptedHost host(arguments);
    EXPECT_EQ(host.waitExit(), 2);
    // Read after the exit on purpose: a line written earlier would still be waiting in the pipe,
    // and with the core gone the read ends instead of blocking.
    EXPECT_FALSE(host.nextLine());
  }
}

TEST(CoreProcess, FailedLanguagesEndTheCoreQuietly) {
  ScriptedHost host;
  // Compares the raw line rather than parsed JSON, which also pins the order of the keys, the
  // explicit null for params and the numbering from 1.
  EXPECT_EQ(host.nextLine(), R"({"id":1,"method":"languages","params":null})");
  host.answer(R"({"id":1,"error":"no languages"})");
  // The read blocks until the core writes or closes its output, so it also waits for the core to
  // finish.
  EXPECT_FALSE(host.nextLine());  // no "fatal", nothing at all
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CoreProcess, ServesThePageUnderTheReadyAddressUntilTheHostLeaves) {
  ScriptedHost host;
  // With the default answers, English as the host's language and nothing stored, which is why the
  // state below is disconnected and has no locations.
  const auto url = host.startUp();
  const auto [address, prefix] = splitUrl(url);

  auto state = keln::testing::exchange(address, request("GET", prefix + "state", address));
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, 200);
  const auto json = nlohmann::json::parse(state->body);
  // The value reported without an --edition option; the Linux edition is expected to report the
  // same one.
  EXPECT_EQ(json["platform"], "macos_wireguard");
  EXPECT_EQ(json["status"], "disconnected");
  EXPECT_EQ(json["locations"], nlohmann::json::array());

  auto page = keln::testing::exchange(address, request("GET", prefix, address));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("Windows"), std::string::npos);
  EXPECT_NE(page->body.find("v0.1.0"), std::string::npos);
  // The policy must begin with this directive, not just contain it. A missing header becomes an
  // empty text, where find returns npos instead of 0, so absence fails as well.
  EXPECT_EQ(page->headers.get("Content-Security-Policy").value_or("").find("default-src 'none'; "), 0u);

  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
  // With the core gone nothing listens on the port any more, so the exchange itself fails rather
  // than returning an error status.
  EXPECT_FALSE(keln::testing::exchange(address, request("GET", prefix + "state", address)));
}

// The Linux edition speaks of Linux on the page and in its catalogues, and the service still
// knows the client by the same platform.
TEST(CoreProcess, TheLinuxEditionsPageSpeaksOfLinux) {
  // The list replaces the default arguments instead of adding to them, so --native-stdio has to be
  // given again.
  ScriptedHost host({"--native-stdio", "--edition", "linux"});
  const auto [address, prefix] = splitUrl(host.startUp());

  auto state = keln::testing::exchange(address, request("GET", prefix + "state", address));
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(nlohmann::json::parse(state->body)["platform"], "macos_wireguard");

  auto page = keln::testing::exchange(address, request("GET", prefix, address));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Both spellings are listed because find is case-sensitive. The two version texts are excluded
  // here while the build's own is required below, so the test can pass only while build::version
  // is neither 0.1.0 nor 0.2.0.
  for (const auto* other : {"Windows", "WINDOWS", "macOS", "MACOS", "v0.1.0", "v0.2.0"}) {
    EXPECT_EQ(page->body.find(other), std::string::npos) << other;
  }
  EXPECT_NE(page->body.find("Keln · Linux"), std::string::npos);
  EXPECT_NE(page->body.find("v" + std::string(build::version)), std::string::npos);

  // The catalogues are a separate resource, so a page with the right words does not prove that its
  // translations were adapted too.
  auto locales = keln::testing::exchange(address, request("GET", prefix + "locales.js", address));
  ASSERT_TRUE(locales);
  EXPECT_NE(locales->body.find("LINUX EDITION"), std::string::npos);
  EXPECT_EQ(locales->body.find("MACOS EDITION"), std::string::npos);
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

// One core answers the whole table in turn, so a refused or malformed request must also leave it
// able to answer the next one.
TEST(CoreProcess, RoutesAnswerAsTheyShould) {
  ScriptedHost host;
  const auto [address, prefix] = splitUrl(host.startUp());
  const std::string json = "Content-Type: application/json\r\n";
  // The request is kept as finished text, since some cases leave out the Host header or break the
  // encoding of the path.
  const struct {
    std::string request;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {request("GET", prefix + "state", "localhost:" + address.substr(address.find(':') + 1)), 404,
       "404 page not found\n"},
      {request("GET", prefix + "state", address, "Origin: null\r\n"), 403, "Forbidden\n"},
      {request("GET", prefix.substr(0, prefix.size() - 1), address), 404, "404 page not found\n"},
      {request("POST", prefix + "state", address, json, "{}"), 405, "Method not allowed\n"},
      {request("GET", prefix + "action/connect", address), 405, "Method not allowed\n"},
      {request("POST", prefix + "action/connect", address, "Content-Type: application/json; charset=utf-8\r\n", "{}"),
       415, "JSON required\n"},
      {request("POST", prefix + "action/connect", address, json, "[1]"), 400, "Invalid JSON\n"},
      {request("POST", prefix + "action/", address, json, "{}"), 400, ""},
      {request("GET", prefix + "assets/icons/power.svg", address), 200, ""},
      {request("GET", prefix + "assets/../index.html", address), 404, "404 page not found\n"},
      {request("GET", prefix + "assets/", address), 404, "404 page not found\n"},
      {request("GET", prefix + "assets/icons/power.svg", address, "Range: bytes=0-3\r\n"), 206, "<svg"},
      // Refused by the server before any route: the same headers all the same.
      {request("GET", prefix + "a%zz", address), 400, "Bad Request\n"},
      {"GET " + prefix + "state HTTP/1.1\r\n\r\n", 400, "Bad Request\n"},
      {request("GET", prefix + "state", address, "X-Long: " + std::string(9000, 'x') + "\r\n"), 431,
       "Request Header Fields Too Large\n"},
      {request("POST", prefix + "action/hide", address, json + "Transfer-Encoding: gzip\r\n"), 400, "Bad Request\n"},
      // Bodies: invalid UTF-8 inside a string is read, nesting past the limit is not.
      {request("POST", prefix + "action/fly", address, json, "{\"a\":\"\xFF\"}"), 400, ""},
      {request("POST", prefix + "action/fly", address, json, std::string(10000, '[') + std::string(10000, ']')), 400,
       "Invalid JSON\n"},
  };
  for (const auto& c : cases) {
    auto response = keln::testing::exchange(address, c.request);
    // A connection dropped without an answer stops the test here: even a refusal has to arrive as
    // a proper response with a status.
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body) << c.request;
    }
    // Checked for successes and refusals alike, and by presence alone; the values may differ
    // between routes.
    for (const auto* name :
         {"Cache-Control", "X-Content-Type-Options", "Referrer-Policy", "X-Frame-Options", "Content-Security-Policy"}) {
      EXPECT_TRUE(response->headers.get(name)) << name << " missing for " << c.request.substr(0, 80);
    }
    // Applies to the one case with the invalid byte. Its 400 alone proves nothing, as a body that
    // fails to parse gets the same status, so the text has to tell the two apart.
    if (c.request.find("\xFF") != std::string::npos) {
      EXPECT_NE(response->body, "Invalid JSON\n");  // the unknown action's own answer
    }
  }
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CoreProcess, ActionBodiesCountOnlyUpToTheFirstValue) {
  ScriptedHost host;
  const auto [address, prefix] = splitUrl(host.startUp());
  const std::string json = "Content-Type: application/json\r\n";
  // An object that ends exactly at the limit, followed by more bytes, is read; one byte
  // longer is not. The action itself is unknown either way, so success shows as its own 400.
  const auto objectOfSize = [](std::size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + "\"}"; };
  // The wrapper around the letters takes 8 bytes, so 65528 letters make an object of exactly
  // 65536. The 1000 spaces bring the body to 66536 bytes, past the limit, and must not matter
  // because the value is already complete.
  auto atLimit = keln::testing::exchange(
      address, request("POST", prefix + "action/none", address, json, objectOfSize(65536) + std::string(1000, ' ')));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 400);
  EXPECT_NE(atLimit->body, "Invalid JSON\n");
  // The JSON content type confirms that the answer came from the action and not from the
  // plain-text refusal of the body.
  EXPECT_EQ(atLimit->headers.get("Content-Type"), "application/json");

  // One letter more, 65529, puts the closing brace at byte 65537. The part within the limit is
  // then an unfinished object, which is refused as invalid JSON.
  auto overLimit =
      keln::testing::exchange(address, request("POST", prefix + "action/none", address, json, objectOfSize(65537)));
  ASSERT_TRUE(overLimit);
  EXPECT_EQ(overLimit->status, 400);
  EXPECT_EQ(overLimit->body, "Invalid JSON\n");
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CoreProcess, AnUnknownActionFailsWithItsName) {
  ScriptedHost host;
  const auto [address, prefix] = splitUrl(host.startUp());
  // The body null is valid JSON, so the request gets past the body check and fails in the action
  // itself.
  auto response = keln::testing::exchange(
      address, request("POST", prefix + "action/fly", address, "Content-Type: application/json\r\n", "null"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  // Parsing is part of the check: the plain-text refusal would not parse. The wording of the error
  // is left open, as long as it is not empty.
  EXPECT_EQ(nlohmann::json::parse(response->body)["error"].get<std::string>().empty(), false);
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CoreProcess, AFailedReadyEndsTheCore) {
  ScriptedHost host;
  auto languages = host.nextRequest();
  // The ids are written out because the core numbers its requests from 1 in a fixed order:
  // languages, load, ready.
  host.answer(1, nlohmann::json::array({"uk"}));
  auto load = host.nextRequest();
  // A null result for load is no failure, and the core goes on to ready.
  host.answer(2);
  auto ready = host.nextRequest();
  EXPECT_EQ(ready["id"], 3);
  EXPECT_EQ(ready["method"], "ready");
  host.answer(R"({"id":3,"error":"refused"})");
  // A refused ready ends the core with status 0 and without a further request, unlike an unusable
  // record, which is reported as "fatal" first.
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_FALSE(host.nextLine());
}

// Plays the start-up by hand instead of calling startUp, so that the exact lines and their order
// can be checked and no URL is known before the record has been delivered.
TEST(CoreProcess, LoadsTheStoredRecordBeforeServingAndShowsIt) {
  ScriptedHost host;
  EXPECT_EQ(host.nextLine(), R"({"id":1,"method":"languages","params":null})");
  // The host's language differs from the stored one, so the "uk" expected below shows that the
  // stored preference wins.
  host.answer(1, nlohmann::json::array({"de-DE"}));
  EXPECT_EQ(host.nextLine(), R"({"id":2,"method":"load","params":null})");
  // The record leaves out autoReconnect and carries an expiry with a time zone offset, so it also
  // exercises a default and the reading of offsets.
  const std::string blob =
      R"({"session":{"idToken":"id","refreshToken":"refresh","uid":"u1","email":"a@example.com",)"
      R"("expires":"2030-01-02T03:04:05+02:00"},"deviceId":"macos-stored",)"
      R"("preferences":{"location":"de-fra","favorites":["de-fra"],"killSwitch":false,"language":"uk"}})";
  // The record travels as base64 text inside the JSON answer, so its own quotes need no escaping.
  host.answer(2, keln::base64Encode(blob));
  const auto ready = host.nextRequest();
  ASSERT_EQ(ready["method"], "ready");
  host.answer(ready["id"].get<std::uint64_t>());
  const auto [address, prefix] = splitUrl(ready["params"]["url"].get<std::string>());

  auto state = keln::testing::exchange(address, request("GET", prefix + "state", address));
  ASSERT_TRUE(state) << state.error().text;
  const auto json = nlohmann::json::parse(state->body);
  EXPECT_EQ(json["authenticated"], true);
  EXPECT_EQ(json["email"], "a@example.com");
  EXPECT_EQ(json["language"], "uk");
  EXPECT_EQ(json["preferences"]["location"], "de-fra");
  EXPECT_EQ(json["preferences"]["favorites"], nlohmann::json::array({"de-fra"}));
  EXPECT_EQ(json["preferences"]["killSwitch"], false);
  // Absent from the record, so true is the default filled in, while the stored false of killSwitch
  // above is kept.
  EXPECT_EQ(json["preferences"]["autoReconnect"], true);
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CoreProcess, NothingStoredMeansSignedOutInTheHostsLanguage) {
  ScriptedHost host;
  const auto [address, prefix] = splitUrl(host.startUp(nlohmann::json::array({"fr-FR", "de-AT"})));
  auto state = keln::testing::exchange(address, request("GET", prefix + "state", address));
  ASSERT_TRUE(state) << state.error().text;
  const auto json = nlohmann::json::parse(state->body);
  EXPECT_EQ(json["authenticated"], false);
  // The host's first language, fr-FR, is passed over, and de-AT gives "de" with its region
  // dropped.
  EXPECT_EQ(json["language"], "de");
  // The preference stays "system" while the field above holds the language it resolves to; the
  // resolved one is not written back as a choice.
  EXPECT_EQ(json["preferences"]["language"], "system");
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CoreProcess, AnUnusableRecordIsFatalAndTheCoreEndsAfterTheAnswer) {
  // Three ways to fail at different depths: the host reports an error, the decoded text is cut off
  // in mid-object, and the JSON is well formed but has a string where killSwitch needs a boolean.
  const struct {
    std::string name;
    std::string loadAnswer;
  } cases[] = {
      {"load fails", R"({"id":2,"error":"keychain locked"})"},
      {"not JSON", R"({"id":2,"result":")" + keln::base64Encode("{\"session\":") + R"("})"},
      {"wrong type", R"({"id":2,"result":")" + keln::base64Encode(R"({"preferences":{"killSwitch":"yes"}})") + R"("})"},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.nextRequest();
    host.answer(1, nlohmann::json::array({"en"}));
    EXPECT_EQ(host.nextRequest()["method"], "load") << c.name;
    host.answer(c.loadAnswer);
    // The id is 3 because "fatal" takes the place of "ready" as the third request; no page address
    // is announced.
    EXPECT_EQ(host.nextLine(), R"({"id":3,"method":"fatal","params":null})") << c.name;
    // An empty result means the core is still running after 100 ms. A timeout stores no status, so
    // the later waitExit polls afresh.
    EXPECT_FALSE(host.waitExit(std::chrono::milliseconds(100))) << c.name << ": must wait for the answer";
    host.answer(3);
    EXPECT_EQ(host.waitExit(), 0) << c.name;
    EXPECT_FALSE(host.nextLine()) << c.name;
  }
}

// The answer is valid JSON, but its id is a string where the protocol uses numbers. The core ends
// with status 0 although the start-up had succeeded.
TEST(CoreProcess, AGarbledAnswerEndsTheCore) {
  ScriptedHost host;
  host.startUp();
  host.answer(R"({"id":"oops"})");
  EXPECT_EQ(host.waitExit(), 0);
}

// Started with a low soft limit on descriptors, the core raises it, so a few hundred open
// connections cannot starve the page.
TEST(CoreProcess, ManyOpenConnectionsDoNotStarveThePage) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // The soft limit can be raised only as far as the hard one, so a low hard limit would leave the
  // core no room for the 200 connections.
  if (original.rlim_max < 1024) GTEST_SKIP() << "the hard limit is too low to show it";
  rlimit low = original;
  // Only the soft limit is lowered. A lowered hard limit could not be raised again without
  // privileges, neither by this process nor by the core.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ScriptedHost host;  // inherits the low limit
  // Restored as soon as the core has been forked, because the test needs a descriptor of its own
  // for each of the 200 connections.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  const auto [address, prefix] = splitUrl(host.startUp());
  // Holds the connections for the rest of the test, so they are still open when the state is
  // requested. At 200 they are well past the 64 descriptors the core started with.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    auto connection = RawConnection::connect(address);
    ASSERT_TRUE(connection);
    idle.push_back(std::move(*connection));
  }
  const auto state = keln::testing::exchange(address, request("GET", prefix + "state", address));
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, 200);
  host.closeInput();
  EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
}  // namespace keln::testing
