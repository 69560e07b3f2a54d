/*
 * Builds the HTTP answers of the development service in the shapes of the systems it imitates.
 * jsonAnswer() sets status, headers and body, and the error functions only arrange a failure's
 * fields before handing them to it; notFound() alone answers in plain text.
 */
#include "tools/dev-service/answers.h"

#include "core/json/writer.h"

namespace keln::dev {
namespace {

// The status word the identity service puts beside the number.
std::string_view statusWord(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    // A status without its own case, 500 among them, reads as INTERNAL.
    default: return "INTERNAL";
  }
}

}  // namespace

http::Response jsonAnswer(int status, const nlohmann::json& body) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  // Keeps HTTP caches from repeating an old answer after the world has changed.
  response.headers.set("Cache-Control", "no-store");
  response.body = toJson(body);
  return response;
}

http::Response backendError(const BackendFailure& failure) {
  return jsonAnswer(failure.status, {{"code", failure.code}, {"message", failure.message}});
}

http::Response identityError(const IdentityFailure& failure) {
  // Only 500 is put down to the service itself; a 400 and a 429 both give invalid.
  const auto reason = failure.status == 500 ? "backendError" : "invalid";
  return jsonAnswer(failure.status,
                    {{"error",
                      {{"code", failure.status},
                       {"message", failure.message},
                       {"errors", nlohmann::json::array(
                                      {{{"message", failure.message}, {"domain", "global"}, {"reason", reason}}})}}}});
}

http::Response secureTokenError(const IdentityFailure& failure) {
  return jsonAnswer(
      failure.status,
      {{"error", {{"code", failure.status}, {"message", failure.message}, {"status", statusWord(failure.status)}}}});
}

http::Response controlError(std::string_view text) { return jsonAnswer(400, {{"error", text}}); }

http::Response notFound() { return http::textResponse(404, "404 page not found"); }

}  // namespace keln::dev
