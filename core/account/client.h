#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/desktop.h"
#include "core/account/google_settings.h"
#include "core/account/saved.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/http/client.h"
#include "core/interfaces/store.h"

namespace keln {

// Where the client's requests go: build settings in the program, loopback servers in tests.
struct Endpoints {
  std::string Base;         // backend API, no trailing slash; paths are appended
  std::string Identity;     // identity REST base ending in "/v1/"; operation names are appended
  std::string SecureToken;  // identity token URL ending in "/v1/token"
  std::string WebApiKey;    // sent as "key" with every identity request
};

// How long one attempt of a backend request may take.
struct RequestLimits {
  std::chrono::milliseconds issueConfig = std::chrono::seconds(180);  // POST "/vpn/issueConfig"
  std::chrono::milliseconds other = std::chrono::seconds(30);
};

enum class AccountMode { SignIn, Register };
enum class TokenRefresh { IfNeeded, Forced };
enum class OnSaveFailure { KeepNew, RestorePrevious };

// The core's single owner of the persisted record (session, device identifier, preferences)
// and its only way to the identity service and the backend. Built once at start-up and shared
// by every task; the operation and state locks of the application come before its lock.
class Client {
 public:
  struct Private {
    explicit Private() = default;
  };
  Client(Private, Store& store, Endpoints endpoints, std::unique_ptr<http::Client> http, RequestLimits limits);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Start-up sets the build description once, before the client is shared.
  void setDesktop(keln::Desktop desktop) { desktop_ = std::move(desktop); }
  const keln::Desktop& desktop() const { return desktop_; }
  // Start-up sets where the Google sign-in page lives, likewise once.
  void setGoogle(GoogleSettings settings) { google_ = std::move(settings); }
  // The host's preferred languages, most preferred first; none means an empty list.
  void setSystemLanguages(std::function<std::vector<std::string>()> source);

  http::Client& HTTP() { return *http_; }
  const Endpoints& endpoints() const { return endpoints_; }

  // The language the interface uses now; never takes the lock.
  std::string Language() const;
  std::string AnalyticsIdentity() const;
  // A copy taken under the lock; the caller may keep and change it.
  keln::Saved Saved() const;

  // Replaces the preferences (analytics consent always stored as false, which also forgets
  // the analytics identifier) and saves; a failed save puts the previous values back.
  Status Preferences(keln::Preferences preferences);
  // Forgets the session and saves; the session stays forgotten when saving fails.
  Status SignOut();

  // Sign-in or registration with e-mail and password; the session is stored even when saving
  // it fails.
  Status Authenticate(const Context& context, std::string_view email, std::string_view password, AccountMode mode);
  Status ResetPassword(const Context& context, std::string_view email);
  Status VerifyEmail(const Context& context);
  // Google sign-in through the system browser: opens the website's page with `open` and waits,
  // at most the attempt's deadline, for the page to call back on a one-time loopback listener.
  Status GoogleBrowser(const Context& context, const std::function<Status(std::string_view url)>& open);
  // Exchanges a Google ID token for a session and stores it; a failed save keeps the previous
  // session.
  Status AuthenticateGoogle(const Context& context, std::string_view idToken);
  // A current ID token, renewed when it expires within a minute (or always when forced). Holds
  // the lock for its whole run, the exchange included, so parallel callers share one renewal.
  Result<std::string> token(const Context& context, TokenRefresh refresh);
  // POSTs a JSON body to an identity operation such as "accounts:signUp".
  Result<nlohmann::json> authPost(const Context& context, std::string_view operation, const nlohmann::json& body);
  // Replaces the stored session and saves, under the lock. `check` runs first under the lock;
  // its error leaves everything unchanged.
  Status storeSession(keln::Session session, OnSaveFailure onFailure, const std::function<Status()>& check = {});

  // A backend request with the device headers, retried once after a 401 with a renewed token.
  Result<nlohmann::json> Request(const Context& context, std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::json>& body = std::nullopt);

 private:
  // Writes the blob; `mu_` must be held.
  Status persistLocked();
  // One attempt of Request with the given ID token.
  Result<nlohmann::json> send(const Context& context, std::string_view method, std::string_view path,
                              const std::optional<nlohmann::json>& body, const std::string& idToken);
  Result<std::string> renewTokenLocked(const Context& context);
  void setLanguageCache(std::string language);
  void setAnalyticsCache(std::string identity);

  friend Result<std::unique_ptr<Client>> NewClient(Store&, std::string, Endpoints, std::unique_ptr<http::Client>,
                                                   RequestLimits);

  keln::Desktop desktop_;
  GoogleSettings google_;
  mutable std::mutex mu_;  // guards saved_
  const std::unique_ptr<http::Client> http_;
  const Endpoints endpoints_;
  const RequestLimits limits_;
  keln::Saved saved_;
  Store& store_;

  // Readable without mu_; a leaf lock of their own.
  mutable std::mutex cacheMu_;
  std::function<std::vector<std::string>()> systemLanguages_;
  std::string language_;
  std::string analyticsIdentity_;
};

// Builds the client from the persisted record: defaults, then the stored blob over them. The
// candidate becomes the device identifier only when the blob has none. Nothing is saved yet.
// `store` must outlive the client.
Result<std::unique_ptr<Client>> NewClient(Store& store, std::string deviceCandidate, Endpoints endpoints,
                                          std::unique_ptr<http::Client> http, RequestLimits limits = {});

}  // namespace keln
