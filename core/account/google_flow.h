#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/google_crypto.h"
#include "core/account/google_settings.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/http/server.h"

namespace keln {

// The provider sign-in the flow hands an accepted ID token to.
using GoogleAuthenticate = std::function<Status(const Context& context, std::string_view idToken)>;

// One Google sign-in attempt: its key pair and state, the loopback listener the website's page
// calls back on, and the one outcome that callback produces.
//
// The listener's request tasks reach it only while they answer, and may still run when the
// attempt is over.
class GoogleFlow {
 public:
  struct Private {
    explicit Private() = default;
  };
  GoogleFlow(Private, Context context, EcdhKey key, std::string state, std::string language, std::string websiteOrigin,
             GoogleAuthenticate authenticate);
  GoogleFlow(const GoogleFlow&) = delete;
  GoogleFlow& operator=(const GoogleFlow&) = delete;
  ~GoogleFlow();

  const std::string& state() const { return state_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  const std::string& browserURL() const { return browserURL_; }
  const std::string& publicKey() const { return key_.publicPoint(); }
  const Context& context() const { return ctx_; }

  // Answers one request on the listener: at most one valid callback is ever accepted.
  http::Response ServeHTTP(const http::Request& request);

  // The attempt's outcome: the accepted callback's, else why the context ended. A callback
  // already accepted is waited for even when the context ends meanwhile.
  Status wait();

  // Closes the listener and its connections; the callback address stops answering at once.
  void close();

 private:
  friend Result<std::shared_ptr<GoogleFlow>> newGoogleFlow(const Context&, std::string_view, GoogleAuthenticate,
                                                           const GoogleSettings&);

  struct Callback {
    std::string idToken;
    bool cancel = false;
  };
  std::optional<Callback> openCallback(const http::Request& request) const;
  http::Response finish(const Callback& callback);
  void setListener(std::unique_ptr<http::Server> server, std::string host, std::string browserURL);

  const Context ctx_;
  const EcdhKey key_;
  const std::string state_;
  const std::string path_;
  const std::string language_;
  const std::string websiteOrigin_;
  const GoogleAuthenticate authenticate_;
  // Written once before `listening_` is set; requests read them only after.
  std::string host_;
  std::string browserURL_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> used_{false};

  // Where the accepted callback's outcome meets the waiting action. A listener task keeps only
  // this once its page is out, so the flow and its key always end with their owner rather than
  // on a listener thread that may outlive the process's own clean-up.
  struct Handover {
    std::mutex mu;
    std::condition_variable delivered;
    std::optional<Status> result;
    void deliver(Status outcome);
  };
  const std::shared_ptr<Handover> handover_ = std::make_shared<Handover>();

  std::mutex mu_;  // guards server_
  std::unique_ptr<http::Server> server_;
};

// Draws the key pair and the state and opens the listener on 127.0.0.1 with the limits of
// `settings`; the flow's context is `context`.
Result<std::shared_ptr<GoogleFlow>> newGoogleFlow(const Context& context, std::string_view language,
                                                  GoogleAuthenticate authenticate, const GoogleSettings& settings);

}  // namespace keln
