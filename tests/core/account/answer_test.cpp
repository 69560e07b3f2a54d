// Answer decoding, user messages, lifetimes and random identifiers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "core/account/answer.h"

#include "core/account/identifiers.h"
#include "core/json/reader.h"

namespace keln {
namespace {

// Builds a response without a network. bodyBroken keeps its default, so a test that needs a broken
// body sets it afterwards.
http::ClientResponse answer(int status, std::string body, bool truncated = false) {
  http::ClientResponse response;
  response.status = status;
  response.body = std::move(body);
  response.bodyTruncated = truncated;
  return response;
}

TEST(DecodeResponse, SuccessNeedsAJsonObject) {
  auto object = decodeResponse(answer(201, R"({"wgConfig":"x","n":1})"));
  ASSERT_TRUE(object) << object.error().text;
  EXPECT_EQ((*object)["wgConfig"], "x");

  // Empty text, valid JSON that is not an object, JSON cut short and HTML must all fail alike.
  // Status 204 gets no exemption for its empty body.
  const std::string bodies[] = {"", "null", "[1]", "\"text\"", "{\"a\":", "<html></html>"};
  for (const auto& body : bodies) {
    for (int status : {200, 204, 299}) {
      auto result = decodeResponse(answer(status, body));
      ASSERT_FALSE(result) << status << " " << body;
      EXPECT_EQ(result.error().text, "Сервер повернув неочікувану відповідь.") << body;
      // api stays unset because the server reported no error of its own; callers can tell an
      // unusable success from a refusal by it.
      EXPECT_FALSE(result.error().api) << body;
    }
  }
}

TEST(DecodeResponse, AnAnswerCutAtTheLimitIsNoObject) {
  // The opening {"pad":" takes 8 bytes, so the first maxAnswerBytes bytes hold that and
  // maxAnswerBytes - 8 letters, without the closing quote and brace. The cut text is therefore not
  // valid JSON either.
  const std::string big = R"({"pad":")" + std::string(maxAnswerBytes, 'x') + "\"}";
  auto cut = decodeResponse(answer(200, big.substr(0, maxAnswerBytes), /*truncated=*/true));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "Сервер повернув неочікувану відповідь.");
}

// The body given is complete JSON with a known code, and 401 and 500 would otherwise yield an api
// error. The broken flag must win over both, because a partly read body cannot be relied on for
// its code.
TEST(DecodeResponse, ABodyThatBrokeOffIsUnreadableWhateverItsStatus) {
  for (int status : {200, 401, 500}) {
    auto broken = answer(status, R"({"code":"QUOTA_EXCEEDED"})");
    broken.bodyBroken = true;
    const auto result = decodeResponse(broken);
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error().text, "Помилка читання відповіді сервера.");
    EXPECT_FALSE(result.error().api) << status;
  }
}

// Each case follows one body through code selection and then message selection. With
// {"code":400,"message":"EMAIL_NOT_FOUND"} inside "error", the numeric code is no text, so the
// message takes its place as the code. With {"code":7,"error":"gone"} nothing usable is left, the
// code is empty and the status 410 picks the text.
TEST(DecodeResponse, ErrorAnswersCarryStatusCodeAndMessage) {
  const struct {
    int status;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      // The code wins over the status.
      {403, R"({"code":"QUOTA_EXCEEDED","message":"no data"})", "QUOTA_EXCEEDED",
       "Трафік закінчився. Поповніть баланс, щоб підключитися."},
      {403, R"({"message":"forbidden"})", "forbidden", "Доступ обмежено. Перевірте акаунт і баланс у кабінеті."},
      // Inside "error" only what the top level lacks.
      {400, R"({"message":"Z","error":{"code":"X","message":"Y"}})", "X",
       "Не вдалося виконати запит (HTTP 400). Спробуйте ще раз."},
      {400, R"({"error":{"code":400,"message":"EMAIL_NOT_FOUND","errors":[{"reason":"invalid"}]}})", "EMAIL_NOT_FOUND",
       "Перевірте пошту та пароль."},
      {400, R"({"error":{"code":400,"message":"WEAK_PASSWORD : Password should be at least 6 characters"}})",
       "WEAK_PASSWORD : Password should be at least 6 characters", "Пароль має містити щонайменше 6 символів."},
      {410, R"({"code":7,"error":"gone"})", "", "Увійдіть в акаунт ще раз."},
      {401, "", "", "Увійдіть в акаунт ще раз."},
      {302, "", "", "Не вдалося виконати запит (HTTP 302). Спробуйте ще раз."},
      {500, "<html><body>oops</body></html>", "", "Не вдалося виконати запит (HTTP 500). Спробуйте ще раз."},
      {429, "null", "", "Забагато запитів. Зачекайте трохи."},
  };
  for (const auto& c : cases) {
    // Unlike a success status, an error status accepts an empty body, "null" or HTML: the api
    // error is still filled, with an empty code.
    auto result = decodeResponse(answer(c.status, c.body));
    ASSERT_FALSE(result) << c.body;
    ASSERT_TRUE(result.error().api) << c.body;
    EXPECT_EQ(result.error().api->Status, c.status) << c.body;
    EXPECT_EQ(result.error().api->Code, c.code) << c.body;
    EXPECT_EQ(result.error().api->Message, c.message) << c.body;
    // The user-facing text and the api error's Message must be the same. The server's own wording,
    // such as "no data", reaches neither.
    EXPECT_EQ(result.error().text, c.message) << c.body;
  }
}

TEST(FriendlyError, CodesWinOverStatuses) {
  const std::string sessionEnded = "Сесія завершилася. Увійдіть ще раз.";
  const std::string credentials = "Перевірте пошту та пароль.";
  const std::string verify = "Підтвердьте свою пошту та оновіть дані.";
  // The last row shows that a code may carry an explanation after " : ": only the part before it
  // is looked up, so both TOO_MANY_ATTEMPTS_TRY_LATER rows give one text.
  const struct {
    std::string code;
    std::string message;
  } codes[] = {
      {"EMAIL_EXISTS", "Акаунт із цією поштою вже існує."},
      {"TOKEN_EXPIRED", sessionEnded},
      {"USER_DISABLED", sessionEnded},
      {"USER_NOT_FOUND", sessionEnded},
      {"INVALID_ID_TOKEN", sessionEnded},
      {"INVALID_REFRESH_TOKEN", sessionEnded},
      {"WEAK_PASSWORD", "Пароль має містити щонайменше 6 символів."},
      {"QUOTA_EXCEEDED", "Трафік закінчився. Поповніть баланс, щоб підключитися."},
      {"ACCOUNT_DELETED", "Цей акаунт видалено."},
      {"EMAIL_NOT_FOUND", credentials},
      {"INVALID_PASSWORD", credentials},
      {"INVALID_LOGIN_CREDENTIALS", credentials},
      {"EMAIL_NOT_VERIFIED", verify},
      {"EMAIL_VERIFICATION_REQUIRED", verify},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Забагато спроб. Спробуйте пізніше."},
      {"TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled for now", "Забагато спроб. Спробуйте пізніше."},
  };
  for (const auto& c : codes) {
    // 401, 403 and 429 have texts of their own, so a lookup that tried the status first would fail
    // on these.
    for (int status : {400, 401, 403, 429, 500}) EXPECT_EQ(FriendlyError(c.code, status), c.message) << c.code;
  }
}

TEST(FriendlyError, UnknownCodesFallBackToTheStatus) {
  // The separator is exactly space, colon, space. "WEAK_PASSWORD: short" lacks the first space and
  // is looked up whole, and " : WEAK_PASSWORD" has nothing before the separator, so neither finds
  // the password text. Statuses without a text of their own, 0 included, get the general one with
  // the number filled in.
  const struct {
    std::string key;
    int status;
    std::string message;
  } cases[] = {
      {"", 401, "Увійдіть в акаунт ще раз."},
      {"", 410, "Увійдіть в акаунт ще раз."},
      {"", 403, "Доступ обмежено. Перевірте акаунт і баланс у кабінеті."},
      {"", 429, "Забагато запитів. Зачекайте трохи."},
      {"email_exists", 400, "Не вдалося виконати запит (HTTP 400). Спробуйте ще раз."},  // case matters
      {"WEAK_PASSWORD: short", 400, "Не вдалося виконати запит (HTTP 400). Спробуйте ще раз."},
      {" : WEAK_PASSWORD", 503, "Не вдалося виконати запит (HTTP 503). Спробуйте ще раз."},
      {"", 0, "Не вдалося виконати запит (HTTP 0). Спробуйте ще раз."},
  };
  for (const auto& c : cases) EXPECT_EQ(FriendlyError(c.key, c.status), c.message) << c.key << " " << c.status;
}

TEST(NumString, ReadsTextOrNumbers) {
  // Decoded as every outside answer is, so the long integer keeps its digits.
  const auto object = *decodeJson(R"({
    "text": "3600", "number": 3600, "fraction": "12.75s", "negative": "-5", "words": "soon", "empty": "",
    "truthy": true, "nothing": null, "list": ["3600"], "exponent": "1e3", "padded": " 42", "plus": "+42",
    "inf": "inf", "nan": "nan", "point": ".5", "huge": "1e400", "long": 123456789012345678901234567890})");
  // Text is read from its start as far as it forms a number: "12.75s" gives 12.75 and "1e3" gives
  // 1000. It must begin with a digit to count, so " 42", "+42" and ".5" give 0, as do "inf" and
  // "nan". Negative values become 0, and so does a list even when it holds a number.
  const struct {
    std::string name;
    double value;
  } cases[] = {{"text", 3600},
               {"number", 3600},
               {"fraction", 12.75},
               {"negative", 0},
               {"words", 0},
               {"empty", 0},
               {"truthy", 0},
               {"nothing", 0},
               {"list", 0},
               {"missing", 0},
               {"exponent", 1000},
               {"padded", 0},
               {"plus", 0},
               {"inf", 0},
               {"nan", 0},
               {"point", 0},
               {"long", 1.2345678901234568e29}};
  // Exact comparison is fine for these doubles: the whole numbers and 12.75 are represented
  // exactly, and the long integer is expected as the nearest double.
  for (const auto& c : cases) EXPECT_EQ(NumString(object, c.name), c.value) << c.name;
  // 1e400 exceeds the range of double and comes back as infinity, not 0. expiryAfter then limits
  // such a value to longestLifetime.
  EXPECT_TRUE(std::isinf(NumString(object, "huge")));
  // A value that is not an object has no members to look up and gives 0 instead of throwing.
  EXPECT_EQ(NumString(nlohmann::json::array(), "text"), 0);
}

// Fractions are cut, not rounded, so 3600.9 adds 3600. Negative values and NaN add nothing, which
// makes the expiry equal to now, and anything above longestLifetime is held to it. The limits have
// to be applied before the conversion to an integer, since converting NaN or 1e300 is undefined in
// C++.
TEST(ExpiryAfter, KeepsWholeSecondsWithinASaneRange) {
  Time now;
  now.unixSeconds = 1'700'000'000;
  now.nanoseconds = 5;
  now.offsetSeconds = 7200;
  const double longest = static_cast<double>(longestLifetime.count());
  const struct {
    double seconds;
    std::int64_t added;
  } cases[] = {
      {3600, 3600},
      {3600.9, 3600},
      {0, 0},
      {-30, 0},
      {-1e300, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), longestLifetime.count()},
      {1e300, longestLifetime.count()},
      {longest + 1, longestLifetime.count()},
  };
  for (const auto& c : cases) {
    const auto expiry = expiryAfter(c.seconds, now);
    EXPECT_EQ(expiry.unixSeconds - now.unixSeconds, c.added) << c.seconds;
    // Only the seconds move; the fraction and the zone offset of now are carried over unchanged.
    EXPECT_EQ(expiry.nanoseconds, 5);
    EXPECT_EQ(expiry.offsetSeconds, 7200);
  }
}

TEST(Identifiers, CorrelationIdsAreRandomVersionFourUuids) {
  // The fixed 4 opens the third group as the version digit, and the fourth group must start with
  // 8, 9, a or b, the variant bits of a standard UUID. regex_match tests the whole string, so
  // extra characters fail too.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = correlationID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 means that no two of the 64 identifiers were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Identifiers, DeviceIdCandidatesTakeThePlatformsPrefix) {
  const auto first = DeviceID();
  const auto second = DeviceID();
  // Both results are dereferenced below, so a failure to make either one must end the test here.
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("windows-[0-9a-f]{32}"))) << *first;
  EXPECT_NE(*first, *second);
  // "windows-" is 8 characters long, so substr(8) leaves the 32 hex digits and the random part
  // survives the change of prefix.
  EXPECT_EQ(serviceDeviceId(*first), "macos-" + first->substr(8));
  EXPECT_EQ(serviceDeviceId("abc"), "macos-abc");
  // Only one leading "windows-" is replaced. An identifier without it, like "abc" above, just
  // gains the new prefix.
  EXPECT_EQ(serviceDeviceId("windows-windows-x"), "macos-windows-x");
}

}  // namespace
}  // namespace keln
