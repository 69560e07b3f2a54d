#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/client.h"
#include "core/http/server.h"
#include "core/interfaces/store.h"

namespace keln::testing {

// The persisted record kept in memory, with switches for the host's failures.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::string blob = "") : blob_(std::move(blob)) {}

  Result<std::string> Load() override;
  Status Save(std::string_view blob) override;

  std::string blob() const;
  int saves() const;
  void failLoads(std::string text);
  void failSaves(bool fail);

 private:
  mutable std::mutex mu_;
  std::string blob_;
  int saves_ = 0;
  std::optional<std::string> loadError_;
  bool failSaves_ = false;
};

// What reached a stand-in server.
struct Arrival {
  std::string method;
  std::string target;  // path and query, as sent
  http::Headers headers;
  std::string body;
  // Ends when the client goes away or the stand-in closes; scripts that stall wait on it.
  Context context = Context::background();
};

// One loopback server standing in for the identity service (under "/identity/v1/" and
// "/token/v1/token") and the backend (under "/api"), recording every request and answering
// with a script a test may change at any time.
class ServiceStandIn {
 public:
  using Script = std::function<http::Response(const Arrival&)>;

  explicit ServiceStandIn(Script script);
  // Closes the server and waits for scripts still running, so they never outlive the test.
  ~ServiceStandIn();

  void setScript(Script script);
  Endpoints endpoints() const;
  // Requests whose target starts with `prefix`, in arrival order.
  std::vector<Arrival> arrivals(std::string_view prefix = "") const;

 private:
  http::Response handle(const http::Request& request);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // scripts in progress
  Script script_;
  std::vector<Arrival> arrivals_;
  std::unique_ptr<http::Server> server_;
};

inline constexpr std::string_view testApiKey = "KEY-FOR-TESTS-000000000000000000000000";
// Where the client renews its ID token.
inline const std::string tokenTarget = "/token/v1/token?key=" + std::string(testApiKey);

http::Response jsonAnswer(int status, std::string body);

// Who the stand-in's provider sign-in ("accounts:signInWithIdp") says a Google ID token is.
struct IdpUser {
  std::string email = "g@example.com";
  std::string providerId = "google.com";
  bool needConfirmation = false;  // the e-mail already signs in another way
};

// The identity service's answer to a provider sign-in: the user's session when the request
// carries a Google ID token in `postBody` and asks for tokens, else the service's error.
http::Response idpSignInAnswer(const Arrival& arrival, const IdpUser& user = {});

// A blob of a signed-in session whose ID token expires `secondsLeft` from now.
std::string signedInBlob(long long secondsLeft, std::string_view idToken = "stored-id",
                         std::string_view refreshToken = "stored-refresh");

// A client over `store` and the stand-in, with `limits` for backend attempts.
std::unique_ptr<Client> clientFor(Store& store, const ServiceStandIn& standIn, RequestLimits limits = {});

}  // namespace keln::testing
