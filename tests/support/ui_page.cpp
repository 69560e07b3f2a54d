/*
 * Builds the HTTP requests a page makes to the local UI server and reads the server's state as
 * JSON. fromUrl() splits the start URL into an address and a token prefix, and every request path
 * begins with that prefix. get() and action() open a new connection for each request, and
 * waitState() repeats state() until a predicate accepts the result.
 */
#include "tests/support/ui_page.h"

#include <regex>
#include <thread>

namespace keln::testing {

UiPage UiPage::fromUrl(const std::string& url) {
  std::smatch match;
  // The whole string must match, so a query after the last slash or a token of another length
  // gives an empty page.
  if (!std::regex_match(url, match, std::regex(R"(http://(127\.0\.0\.1:[0-9]+)(/[0-9a-f]{64}/))"))) return {};
  return {match[1], match[2]};
}

keln::Result<RawResponse> UiPage::get(const std::string& route) const {
  return testing::exchange(address,
                           "GET " + prefix + route + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
}

std::string UiPage::actionRequest(const std::string& name, const nlohmann::json& params) const {
  const auto body = params.dump();
  return "POST " + prefix + "action/" + name + " HTTP/1.1\r\nHost: " + address +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

keln::Result<RawResponse> UiPage::action(const std::string& name, const nlohmann::json& params) const {
  return testing::exchange(address, actionRequest(name, params));
}

nlohmann::json UiPage::waitState(const std::function<bool(const nlohmann::json&)>& ready,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads once even when the timeout is zero. `ready` must cope with null, which state() returns
  // when the server gives no 200 answer.
  auto current = state();
  while (!ready(current) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    current = state();
  }
  return current;
}

nlohmann::json UiPage::state() const {
  auto response = get("state");
  if (!response || response->status != 200) return nullptr;
  return nlohmann::json::parse(response->body, nullptr, false);
}

}  // namespace keln::testing
