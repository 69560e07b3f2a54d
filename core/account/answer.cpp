/*
 * Turns the raw answers of the identity service and the backend into a JSON object or an error fit
 * to show the user. decodeResponse sorts an answer by broken body, status and shape; for a
 * refusal, errorKey finds the code and FriendlyError looks up its text, falling back to one chosen
 * by status. NumString and expiryAfter serve the lifetimes in such answers, taking untidy numbers
 * and giving a bounded expiry time. Nothing here keeps state between calls.
 */
#include "core/account/answer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/account/texts.h"
#include "core/json/reader.h"

namespace keln {
namespace {

using Json = nlohmann::json;

// The body's code, or its message when there is no code: at the top level first, then inside
// an "error" object.
std::string errorKey(const Json& body) {
  // A code wins over a message even when it lies deeper: a top-level message "denied" beside an
  // error object with code "TOKEN_EXPIRED" gives TOKEN_EXPIRED.
  std::string code = stringMember(body, "code");
  std::string message = stringMember(body, "message");
  if (const auto inner = body.find("error"); inner != body.end() && inner->is_object()) {
    if (code.empty()) code = stringMember(*inner, "code");
    if (message.empty()) message = stringMember(*inner, "message");
  }
  return code.empty() ? message : code;
}

struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

constexpr std::string_view sessionEnded = "Сесія завершилася. Увійдіть ще раз.";
constexpr std::string_view checkCredentials = "Перевірте пошту та пароль.";
constexpr std::string_view verifyEmail = "Підтвердьте свою пошту та оновіть дані.";

// Codes are compared exactly, case included, with the part of the key before " : ".
constexpr CodeMessage codeMessages[] = {
    {"EMAIL_EXISTS", "Акаунт із цією поштою вже існує."},
    {"TOKEN_EXPIRED", sessionEnded},
    {"USER_DISABLED", sessionEnded},
    {"USER_NOT_FOUND", sessionEnded},
    {"INVALID_ID_TOKEN", sessionEnded},
    {"INVALID_REFRESH_TOKEN", sessionEnded},
    {"WEAK_PASSWORD", "Пароль має містити щонайменше 6 символів."},
    {"QUOTA_EXCEEDED", "Трафік закінчився. Поповніть баланс, щоб підключитися."},
    {"ACCOUNT_DELETED", "Цей акаунт видалено."},
    {"EMAIL_NOT_FOUND", checkCredentials},
    {"INVALID_PASSWORD", checkCredentials},
    {"INVALID_LOGIN_CREDENTIALS", checkCredentials},
    {"EMAIL_NOT_VERIFIED", verifyEmail},
    {"EMAIL_VERIFICATION_REQUIRED", verifyEmail},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "Забагато спроб. Спробуйте пізніше."},
};

// Reached when the table has no row for the key. A 503 gives the general text with "HTTP 503" in
// it.
std::string statusMessage(int status) {
  switch (status) {
    case 401:
    case 410: return "Увійдіть в акаунт ще раз.";
    case 403: return "Доступ обмежено. Перевірте акаунт і баланс у кабінеті.";
    case 429: return "Забагато запитів. Зачекайте трохи.";
    default: return "Не вдалося виконати запит (HTTP " + std::to_string(status) + "). Спробуйте ще раз.";
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of `text`; a text that does not start with a digit gives 0.
double leadingNumber(std::string_view text) {
  // The digit test also turns away signs, spaces, "inf" and "nan", some of which from_chars would
  // accept. "3600s" gives 3600, "-5" gives 0.
  if (text.empty() || !isDigit(text.front())) return 0;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "1e999" ends up here and becomes infinity, which expiryAfter then caps.
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod gives the infinity or the tiny value it means.
    const std::string digits(text.data(), end);
    return std::strtod(digits.c_str(), nullptr);
  }
  return error == std::errc() ? value : 0;
}

}  // namespace

Result<nlohmann::json> decodeResponse(const http::ClientResponse& answer) {
  // Comes before the status check, so even a 401 with a broken body is reported as unreadable and
  // carries no APIError.
  if (answer.bodyBroken) return fail(std::string(account_text::unreadableAnswer));
  // A body cut at the size limit does not parse, and counts as no object.
  auto decoded = decodeJson(answer.body);
  const bool isObject = decoded && decoded->is_object();
  Json body = isObject ? std::move(*decoded) : Json::object();
  if (answer.status >= 200 && answer.status <= 299) {
    if (!isObject) return fail(std::string(account_text::unexpectedAnswer));
    return body;
  }
  // Redirects take this path too, as does an error page that is not JSON; its key is empty and the
  // status picks the text.
  const std::string key = isObject ? errorKey(body) : std::string();
  return std::unexpected(Error(APIError{answer.status, key, FriendlyError(key, answer.status)}));
}

// Just the cause's kind is carried over; its own text is dropped.
Error noAnswer(std::string_view text, const Error& cause) { return Error(std::string(text), cause.kind); }

std::string FriendlyError(std::string_view key, int status) {
  // "WEAK_PASSWORD : too short" is looked up as WEAK_PASSWORD. Without the separator find returns
  // npos and the whole key is used.
  const auto code = key.substr(0, key.find(" : "));
  for (const auto& row : codeMessages) {
    if (row.code == code) return std::string(row.message);
  }
  return statusMessage(status);
}

double NumString(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return 0;
  const auto member = object.find(name);
  if (member == object.end()) return 0;
  if (member->is_string()) return leadingNumber(member->get_ref<const std::string&>());
  return numberValue(*member);
}

Time expiryAfter(double seconds, Time now) {
  const double longest = static_cast<double>(longestLifetime.count());
  // NaN needs its own test because comparisons with it are false. The cap of 3650 days, 315360000
  // seconds, must come before the cast, since converting an out-of-range double to an integer is
  // undefined. 59.9 adds 59.
  const double kept = std::isnan(seconds) || seconds < 0 ? 0 : std::min(std::trunc(seconds), longest);
  now.unixSeconds += static_cast<std::int64_t>(kept);
  return now;
}

}  // namespace keln
