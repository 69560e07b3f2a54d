// One Google sign-in attempt on its own: the browser address, the callback's checks in their
// order, the single accepted callback and the attempt's outcomes.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "core/account/google_flow.h"
#include "core/account/google_texts.h"
#include "core/base/encoding.h"
#include "core/base/signal.h"
#include "core/i18n/i18n.h"
#include "tests/core/account/google_page.h"
#include "tests/support/eventually.h"

namespace keln {
namespace {

using namespace std::chrono_literals;
using testing::callbackForm;
using testing::CallbackPost;
using testing::PageCallback;
using testing::postCallback;
using testing::RawAnswer;
using testing::sealCallback;

constexpr std::string_view origin = "https://keln.test";
// At 24 characters it sits inside the accepted range, whose ends, 20 and 16000, have their own
// test.
const std::string goodToken(24, 't');

// A flow whose sign-in records the tokens it is given and answers with `outcome`.
class FlowTest : public ::testing::Test {
 protected:
  // The pages' texts come from the catalogues, so they must be loaded before a test looks for a
  // sentence in an answer.
  static void SetUpTestSuite() { ASSERT_TRUE(i18n::loadCatalogs()); }

  // The sign-in callback captures the fixture and runs while the test thread is blocked reading
  // the answer, so it is on another thread and takes mu_ for both tokens_ and outcome_.
  std::shared_ptr<GoogleFlow> start(Context context = Context::background(), std::string language = "en") {
    GoogleSettings settings{std::string(origin), "https://auth.keln.test", {}};
    auto flow = newGoogleFlow(
        context, language,
        [this](const Context&, std::string_view token) {
          std::lock_guard lock(mu_);
          tokens_.emplace_back(token);
          return outcome_;
        },
        settings);
    // ASSERT_* needs a function returning void, so a flow that fails to start is reported by
    // throwing, which gtest counts as a failure of the test.
    if (!flow) throw std::runtime_error(flow.error().text);
    // Kept here so that the destructor closes the flow even when an ASSERT leaves the test early.
    flows_.push_back(*flow);
    return *flow;
  }
  // The body of a destructor runs before the members go, so the flows are closed while mu_ and
  // tokens_, which their callbacks use, still exist.
  ~FlowTest() override {
    for (auto& flow : flows_) flow->close();
  }

  std::string callbackURL(const GoogleFlow& flow) { return "http://" + flow.host() + flow.path(); }
  // Takes the key and state straight from the flow; the browser address that carries them to a
  // real page has its own test.
  PageCallback sealed(const GoogleFlow& flow, const std::string& plaintext) {
    return sealCallback(base64UrlEncode(flow.publicKey()), flow.state(), plaintext);
  }
  // A request with the right Origin; the method and content type keep the defaults of
  // CallbackPost.
  CallbackPost post(std::string body) {
    CallbackPost post;
    post.origin = std::string(origin);
    post.body = std::move(body);
    return post;
  }
  // Seals anew on each call, with a fresh page key and nonce, so two sends of one plaintext are
  // two different, equally valid callbacks.
  RawAnswer send(const GoogleFlow& flow, const std::string& plaintext) {
    return postCallback(callbackURL(flow), post(callbackForm(sealed(flow, plaintext))));
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

  std::mutex mu_;
  std::vector<std::string> tokens_;
  // What the sign-in answers; left at its default it means success. A test sets it before starting
  // its flow, because it writes without the lock.
  Status outcome_;
  std::vector<std::shared_ptr<GoogleFlow>> flows_;
};

// The token is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string tokenJson(std::string_view token) { return R"({"idToken":")" + std::string(token) + R"("})"; }

// Applies to result pages and plain refusals alike. header() gives an optional, so a missing field
// fails the comparison just as a wrong value does.
void expectProtected(const RawAnswer& answer) {
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(
      answer.header("Content-Security-Policy"),
      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
}

TEST_F(FlowTest, BrowserAddressCarriesTheCallbackKeyLanguageAndStateInQueryForm) {
  const auto flow = start(Context::background(), "uk");
  // Groups: port, state in the path, key, state field. The callback is percent-encoded, so its
  // colons and slashes show as %3A and %2F. The key is 65 bytes, 520 bits, which takes 87
  // base64url characters at 6 bits each with no padding.
  const std::regex form(
      R"(https://keln\.test/account/macos/#callback=http%3A%2F%2F127\.0\.0\.1%3A([0-9]+)%2Fgoogle%2F([0-9a-f]{64}))"
      R"(&key=([A-Za-z0-9_-]{87})&lang=uk&state=([0-9a-f]{64}))");
  std::smatch parts;
  const auto url = flow->browserURL();
  ASSERT_TRUE(std::regex_match(url, parts, form)) << url;
  EXPECT_EQ(flow->host(), "127.0.0.1:" + parts[1].str());
  EXPECT_EQ(parts[2].str(), flow->state());
  EXPECT_EQ(parts[4].str(), flow->state());
  EXPECT_EQ(flow->path(), "/google/" + flow->state());
  const auto key = base64UrlDecode(parts[3].str());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 65u);
  // 0x04 marks an uncompressed point: one marker byte, then 32 bytes each for x and y, 65 in
  // total.
  EXPECT_EQ(key->front(), '\x04');
  EXPECT_EQ(*key, flow->publicKey());

  // The first flow is still open, so the second has to listen on a port of its own as well as draw
  // its own state and key pair.
  const auto other = start();
  EXPECT_NE(other->state(), flow->state());
  EXPECT_NE(other->publicKey(), flow->publicKey());
  EXPECT_NE(other->host(), flow->host());
}

TEST_F(FlowTest, ValidCallbackSignsInAndShowsTheDonePage) {
  const auto flow = start(Context::background(), "uk");
  const auto answer = send(*flow, tokenJson(goodToken));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
  expectProtected(answer);
  EXPECT_NE(answer.body.find("<html lang=\"uk\">"), std::string::npos);
  EXPECT_NE(answer.body.find("Готово — ви ввійшли"), std::string::npos);
  EXPECT_EQ(tokens(), std::vector<std::string>{goodToken});
  // Called after the page has its answer, so wait() must also report an outcome reached before
  // anyone waited.
  EXPECT_TRUE(flow->wait());
}

TEST_F(FlowTest, RefusedCallbacksGetTheirStatusAndTheAttemptKeepsWaiting) {
  // One flow serves all the cases on purpose: a refusal must not use up the single callback it
  // accepts, which the last request below proves.
  const auto flow = start();
  const auto url = callbackURL(*flow);
  const auto good = sealed(*flow, tokenJson(goodToken));
  const auto goodForm = callbackForm(good);
  // Sealed correctly for this flow, so decryption succeeds and the refusal can only come from what
  // the plaintext says.
  const auto sealedAs = [&](std::string plaintext) { return callbackForm(sealed(*flow, plaintext)); };
  // Swaps only the public point and keeps the nonce and sealed data of the good callback.
  const auto withKey = [&](std::string key) {
    auto changed = good;
    changed.key = std::move(key);
    return callbackForm(changed);
  };
  std::string flipped = good.data;
  // The last byte belongs to the 16-byte GCM tag that ends the data, so one changed bit breaks
  // authentication while the ciphertext stays as it was.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  auto tampered = good;
  tampered.data = flipped;
  auto shortNonce = good;
  shortNonce.iv.pop_back();
  // The padding is the correct one, since 65 bytes give 87 characters and one = makes 88. It is
  // refused because the form takes only the unpadded spelling.
  const std::string padded =
      "key=" + base64UrlEncode(good.key) + "=&iv=" + base64UrlEncode(good.iv) + "&data=" + base64UrlEncode(good.data);
  // The AES key still comes from the real state; only the additional data differs, so this shows
  // that the state is authenticated as well as hashed into the key.
  const std::string otherAad = callbackForm(
      sealCallback(base64UrlEncode(flow->publicKey()), flow->state(), tokenJson(goodToken), "not-the-state"));

  struct Case {
    std::string name;
    CallbackPost request;
    int status;
    std::string body;
  };
  auto base = post(goodForm);
  // Changes a copy of the good request, so each case differs from it in one respect and none
  // affects the next.
  auto with = [&](auto change) {
    auto request = base;
    change(request);
    return request;
  };
  const Case cases[] = {
      {"localhost as Host", with([&](auto& r) { r.host = "localhost:" + flow->host().substr(10); }), 404,
       "404 page not found\n"},
      {"GET", with([](auto& r) {
         r.method = "GET";
         r.body.clear();
       }),
       403, "Forbidden\n"},
      {"no Origin", with([](auto& r) { r.origin.reset(); }), 403, "Forbidden\n"},
      {"other Origin", with([](auto& r) { r.origin = "https://evil.test"; }), 403, "Forbidden\n"},
      {"Origin over http", with([](auto& r) { r.origin = "http://keln.test"; }), 403, "Forbidden\n"},
      {"multipart", with([](auto& r) { r.contentType = "multipart/form-data; boundary=x"; }), 403, "Forbidden\n"},
      {"form with charset", with([](auto& r) { r.contentType = "application/x-www-form-urlencoded; charset=utf-8"; }),
       403, "Forbidden\n"},
      {"padded base64", post(padded), 400, "Invalid response\n"},
      {"standard base64 with padding", post("key=" + base64Encode(good.key) + "&iv=x&data=y"), 400,
       "Invalid response\n"},
      {"11-byte nonce", post(callbackForm(shortNonce)), 400, "Invalid response\n"},
      {"key off the curve", post(withKey("\x04" + std::string(64, '\x01'))), 400, "Invalid response\n"},
      {"compressed key", post(withKey(good.key.substr(0, 33).replace(0, 1, "\x02"))), 400, "Invalid response\n"},
      {"wrong additional data", post(otherAad), 400, "Invalid response\n"},
      {"tampered data", post(callbackForm(tampered)), 400, "Invalid response\n"},
      {"19-character token", post(sealedAs(tokenJson(std::string(19, 't')))), 400, "Invalid response\n"},
      {"16001-character token", post(sealedAs(tokenJson(std::string(16001, 't')))), 400, "Invalid response\n"},
      {"token not a string", post(sealedAs(R"({"idToken":12345678901234567890123})")), 400, "Invalid response\n"},
      {"cancel not a boolean", post(sealedAs(R"({"cancel":"true"})")), 400, "Invalid response\n"},
      {"plaintext not JSON", post(sealedAs("idToken=" + goodToken)), 400, "Invalid response\n"},
      {"semicolon separator", post("key=a;iv=b&" + goodForm), 400, "Invalid response\n"},
      {"body over 32768 bytes", post(goodForm + "&pad=" + std::string(33000, 'p')), 400, "Invalid response\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = postCallback(url, c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    expectProtected(answer);
  }
  // The body and headers are the good ones; only the state in the path differs, with its length of
  // 64 kept.
  const auto wrongPath = postCallback("http://" + flow->host() + "/google/" + std::string(64, '0'), base);
  EXPECT_EQ(wrongPath.status, 404);
  expectProtected(wrongPath);
  EXPECT_TRUE(tokens().empty());

  // The untouched request goes last: 200 here, with no token recorded before it, shows that the
  // refusals neither reached the sign-in nor ended the attempt.
  const auto accepted = postCallback(url, base);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(tokens(), std::vector<std::string>{goodToken});
}

TEST_F(FlowTest, TokensOfTwentyAndSixteenThousandCharactersArePassedOn) {
  // The two ends of the accepted range; 19 and 16001 are refused in the test above.
  for (const auto length : {20u, 16000u}) {
    {
      // The flow of the previous round stays open until teardown, so the list is emptied under the
      // lock like any other access.
      std::lock_guard lock(mu_);
      tokens_.clear();
    }
    // An accepted callback ends its attempt, so each length needs a flow of its own.
    const auto flow = start();
    const std::string token(length, 'x');
    EXPECT_EQ(send(*flow, tokenJson(token)).status, 200);
    EXPECT_EQ(tokens(), std::vector<std::string>{token});
  }
}

TEST_F(FlowTest, CancelOnThePageShowsTheReturnPageWithoutSigningIn) {
  const auto flow = start();
  // With cancel true, neither the empty token, too short on its own, nor the unknown field makes
  // this an invalid response: the answer is the HTML page, not the plain 400 text.
  const auto answer = send(*flow, R"({"cancel":true,"idToken":"","extra":1})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(answer.body.find("Return to Keln"), std::string::npos);
  EXPECT_TRUE(tokens().empty());
  const auto outcome = flow->wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, google_text::canceled);
}

TEST_F(FlowTest, FailedSignInShowsTheReturnPageAndIsTheOutcome) {
  outcome_ = fail("refused by the identity service");
  const auto flow = start();
  const auto answer = send(*flow, tokenJson(goodToken));
  EXPECT_EQ(answer.status, 400);
  // The page shows the general sentence; the message of the service is looked for in the outcome
  // of wait().
  EXPECT_NE(answer.body.find("Sign-in did not finish."), std::string::npos);
  const auto outcome = flow->wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "refused by the identity service");
}

TEST_F(FlowTest, ACallbackArrivingWhileTheFirstIsHandledIsRefused) {
  Signal entered;
  Signal release;
  // A sign-in that takes its time, so the second callback arrives while the first runs.
  auto slow = newGoogleFlow(
      Context::background(), "en",
      [&](const Context&, std::string_view) -> Status {
        // Tells the test that the first callback has been accepted and is now inside the sign-in,
        // where it stays until release.
        entered.raise();
        release.wait();
        return {};
      },
      GoogleSettings{std::string(origin), "", {}});
  ASSERT_TRUE(slow);
  flows_.push_back(*slow);
  // Needs its own thread, because send() blocks until the answer, and that answer waits for
  // release.
  auto first = std::async(std::launch::async, [&] { return send(**slow, tokenJson(goodToken)); });
  // Without this wait the second callback could arrive first and be the one accepted.
  ASSERT_TRUE(entered.waitFor(keln::testing::patience));
  const auto second = send(**slow, tokenJson(goodToken));
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(second.body, "This sign-in has expired. Return to Keln and try again.\n");
  expectProtected(second);
  // Has to come before first.get(): a sign-in still held would leave the first request to run into
  // its receive timeout and end with status 0.
  release.raise();
  EXPECT_EQ(first.get().status, 200);

  // After the outcome, every further callback still gets 410.
  EXPECT_TRUE((*slow)->wait());
  EXPECT_EQ(send(**slow, tokenJson(goodToken)).status, 410);
}

TEST_F(FlowTest, OfSimultaneousValidCallbacksExactlyOneIsAccepted) {
  const auto flow = start();
  std::vector<std::string> forms;
  // Sealed beforehand, so the threads have only the posting left to do and their requests overlap
  // as closely as possible. Each form has its own key and nonce, so none is a copy of another.
  for (int i = 0; i < 8; ++i) forms.push_back(callbackForm(sealed(*flow, tokenJson(goodToken))));
  std::vector<std::future<RawAnswer>> answers;
  for (const auto& form : forms) {
    answers.push_back(
        std::async(std::launch::async, [&, form] { return postCallback(callbackURL(*flow), post(form)); }));
  }
  int accepted = 0;
  for (auto& answer : answers) {
    const auto got = answer.get();
    if (got.status == 200) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(got.status, 410);
    // Refused either before decrypting (already used) or by the flag itself.
    EXPECT_TRUE(got.body == "Already used\n" || got.body.starts_with("This sign-in has expired.")) << got.body;
  }
  // The answers and the recorded tokens are counted separately: one page may say 200, and the
  // sign-in may run once.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(tokens().size(), 1u);
}

TEST_F(FlowTest, DeadlineEndsTheWaitAndLaterCallbacksAreExpired) {
  const auto flow = start(Context::background().withTimeout(30ms));
  const auto outcome = flow->wait();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, google_text::expired);
  // The deadline ends the attempt but does not close the listener, so a late page still gets a
  // readable 410 rather than a failed connection.
  const auto late = send(*flow, tokenJson(goodToken));
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, "This sign-in has expired. Return to Keln and try again.\n");
  EXPECT_TRUE(tokens().empty());
}

TEST_F(FlowTest, CancellingEndsTheWaitWithTheCancelMessage) {
  const auto context = Context::background().withCancel();
  const auto flow = start(context);
  auto waiting = std::async(std::launch::async, [&] { return flow->wait(); });
  // Shows that wait() is really blocked before the cancel, so the result below comes from the
  // cancel.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  // start() took the context by value, so the cancel has to reach the copy held by the flow.
  context.cancel();
  const auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, google_text::canceled);
}

TEST_F(FlowTest, AnAcceptedCallbackIsWaitedForAfterTheContextEnds) {
  Signal entered;
  Signal release;
  const auto context = Context::background().withCancel();
  auto flow = newGoogleFlow(
      context, "en",
      [&](const Context&, std::string_view) -> Status {
        entered.raise();
        release.wait();
        return {};
      },
      GoogleSettings{std::string(origin), "", {}});
  ASSERT_TRUE(flow);
  flows_.push_back(*flow);
  auto page = std::async(std::launch::async, [&] { return send(**flow, tokenJson(goodToken)); });
  ASSERT_TRUE(entered.waitFor(keln::testing::patience));
  // Cancelled only once the sign-in is running. From then on the sign-in decides the outcome, and
  // the ended context must not turn it into a cancellation.
  context.cancel();
  auto waiting = std::async(std::launch::async, [&] { return (*flow)->wait(); });
  // The context is already over, yet wait() must still be pending while the sign-in is held.
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  release.raise();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(page.get().status, 200);
}

TEST_F(FlowTest, ClosingStopsTheCallbackAddressAtOnce) {
  const auto flow = start();
  flow->close();
  // Checks the connection itself, not a status: after close() nothing listens on the port, unlike
  // an expired flow, which answers 410.
  EXPECT_FALSE(send(*flow, tokenJson(goodToken)).connected);
}

}  // namespace
}  // namespace keln
