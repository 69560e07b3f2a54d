// Requests to the VPN service's backend API.
#include <string>

#include "core/account/answer.h"
#include "core/account/client.h"
#include "core/account/texts.h"
#include "core/json/writer.h"

namespace keln {
namespace {

bool isUnauthorized(const Result<nlohmann::json>& result) {
  return !result && result.error().api && result.error().api->Status == 401;
}

}  // namespace

Result<nlohmann::json> Client::Request(const Context& context, std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body) {
  const auto idToken = token(context, TokenRefresh::IfNeeded);
  if (!idToken) return errorOf(idToken);
  auto first = send(context, method, path, body, *idToken);
  if (!isUnauthorized(first)) return first;
  // The backend refused the token, which may have been revoked before its expiry: renew it and
  // try exactly once more. A token step that fails is not the backend's refusal.
  const auto renewed = token(context, TokenRefresh::Forced);
  if (!renewed) return errorOf(renewed);
  return send(context, method, path, body, *renewed);
}

Result<nlohmann::json> Client::send(const Context& context, std::string_view method, std::string_view path,
                                    const std::optional<nlohmann::json>& body, const std::string& idToken) {
  http::ClientRequest request;
  request.method = std::string(method);
  request.url = endpoints_.Base + std::string(path);
  request.headers.add("Authorization", "Bearer " + idToken);
  request.headers.add("X-KELN-Device-Id", Saved().DeviceID);
  request.headers.add("X-KELN-Client-Platform", desktop_.Platform);
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/json");
  request.headers.add("User-Agent", desktop_.UserAgent + desktop_.Version);
  if (body) request.body = toJson(*body);
  request.maxBodyBytes = maxAnswerBytes;

  const bool issuesConfig = method == "POST" && path == "/vpn/issueConfig";
  const auto attempt = context.withTimeout(issuesConfig ? limits_.issueConfig : limits_.other);
  auto answer = http_->send(attempt, request);
  attempt.cancel();  // releases the deadline
  if (!answer) return std::unexpected(noAnswer(account_text::backendUnreachable, answer.error()));
  return decodeResponse(*answer);
}

}  // namespace keln
