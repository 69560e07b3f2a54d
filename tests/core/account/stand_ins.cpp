/*
 * Backs the account tests with an in-memory store and a loopback HTTP server, and builds the
 * answers, blobs and clients they use. A request is recorded first and then answered by a copy of
 * the current script, which runs outside the lock so that tests can read arrivals or swap scripts
 * meanwhile. The store and the server each guard their state with their own mutex. A test usually
 * fills a store, joins it to the server through `clientFor`, and then inspects what arrived and
 * what was saved.
 */
#include "tests/core/account/stand_ins.h"

#include <stdexcept>

#include "core/account/desktop.h"
#include "core/base/time.h"

namespace keln::testing {

Result<std::string> MemoryStore::Load() {
  std::lock_guard lock(mu_);
  if (loadError_) return fail(*loadError_);
  return blob_;
}

// Counts attempts, so a refused save raises `saves_` as well, but it leaves the earlier blob in
// place.
Status MemoryStore::Save(std::string_view blob) {
  std::lock_guard lock(mu_);
  ++saves_;
  if (failSaves_) return fail("the host refused to save");
  blob_ = std::string(blob);
  return {};
}

std::string MemoryStore::blob() const {
  std::lock_guard lock(mu_);
  return blob_;
}

int MemoryStore::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

void MemoryStore::failLoads(std::string text) {
  std::lock_guard lock(mu_);
  loadError_ = std::move(text);
}

void MemoryStore::failSaves(bool fail) {
  std::lock_guard lock(mu_);
  failSaves_ = fail;
}

ServiceStandIn::ServiceStandIn(Script script) : script_(std::move(script)) {
  auto server = http::Server::listen("127.0.0.1", 0, {}, [this](http::Request& request) { return handle(request); });
  if (!server) throw std::runtime_error(server.error().text);
  server_ = std::move(*server);
}

// Closing comes first, since it ends the contexts that stalled scripts wait on; only then can
// `running_` fall to zero.
ServiceStandIn::~ServiceStandIn() {
  server_->close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

http::Response ServiceStandIn::handle(const http::Request& request) {
  const Arrival arrival{request.method, request.target, request.headers, request.body, request.context};
  Script script;
  {
    // Recording, copying the script and counting it happen under one lock, so a script change
    // falls wholly before or after this request, and a test can see an arrival while its script is
    // still stalling.
    std::lock_guard lock(mu_);
    arrivals_.push_back(arrival);
    script = script_;
    ++running_;
  }
  auto response = script(arrival);
  std::lock_guard lock(mu_);
  --running_;
  idle_.notify_all();  // under the lock: the destructor may be waiting to free it
  return response;
}

void ServiceStandIn::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

// The identity address ends in a slash because operation names such as "accounts:signUp" are
// appended to it. The key is handed over separately and turns up in targets as `?key=`.
Endpoints ServiceStandIn::endpoints() const {
  const std::string origin = "http://" + server_->address();
  return {origin + "/api", origin + "/identity/v1/", origin + "/token/v1/token", std::string(testApiKey)};
}

// An empty prefix matches every request. The result is a copy, so it stays valid while more
// requests come in.
std::vector<Arrival> ServiceStandIn::arrivals(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<Arrival> matching;
  for (const auto& arrival : arrivals_) {
    if (arrival.target.starts_with(prefix)) matching.push_back(arrival);
  }
  return matching;
}

http::Response jsonAnswer(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

http::Response idpSignInAnswer(const Arrival& arrival, const IdpUser& user) {
  // With exceptions off, unreadable text gives a discarded value that is not an object. The
  // `is_object` test must stay first below, because `value` throws on anything else.
  const auto body = nlohmann::json::parse(arrival.body, nullptr, false);
  const bool wellFormed = body.is_object() && body.value("postBody", "").starts_with("id_token=") &&
                          body.value("postBody", "").ends_with("&providerId=google.com") &&
                          body.value("requestUri", "").starts_with("https://") &&
                          body.value("returnSecureToken", false);
  if (!wellFormed) return jsonAnswer(400, R"({"error":{"code":400,"message":"INVALID_IDP_RESPONSE : bad request"}})");
  nlohmann::json answer = {{"federatedId", "https://accounts.google.com/1234"},
                           {"providerId", user.providerId},
                           {"email", user.email},
                           {"localId", "google-uid"},
                           {"idToken", "google-id"},
                           {"refreshToken", "google-refresh"},
                           {"expiresIn", "3600"}};
  if (user.needConfirmation) answer["needConfirmation"] = true;
  return jsonAnswer(200, answer.dump());
}

// The tokens are pasted in without JSON escaping, so they must not contain quotes or backslashes.
// A negative `secondsLeft` gives a session that has already expired.
std::string signedInBlob(long long secondsLeft, std::string_view idToken, std::string_view refreshToken) {
  const auto expires = Time::fromSystem(std::chrono::system_clock::now() + std::chrono::seconds(secondsLeft));
  return R"({"session":{"idToken":")" + std::string(idToken) + R"(","refreshToken":")" + std::string(refreshToken) +
         R"(","uid":"u1","email":"a@example.com","expires":")" + formatRfc3339(expires) +
         R"("},"deviceId":"macos-stored"})";
}

// Setup failures throw, so a test stops at once instead of going on without a client. Saves go to
// the caller's store, where the test can read them back.
std::unique_ptr<Client> clientFor(Store& store, const ServiceStandIn& standIn, RequestLimits limits) {
  auto http = http::Client::create({});
  if (!http) throw std::runtime_error(http.error().text);
  auto client = NewClient(store, "macos-candidate", standIn.endpoints(), std::move(*http), limits);
  if (!client) throw std::runtime_error(client.error().text);
  (*client)->setDesktop(serviceDesktop());
  return std::move(*client);
}

}  // namespace keln::testing
