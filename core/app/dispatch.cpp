// Action: one entry for everything the page asks and for the loop's own refresh and connect.
#include <chrono>

#include "core/app/app.h"

namespace keln {
namespace {

constexpr std::string_view waitMessage = "Дочекайтеся завершення поточної дії.";

// Refreshes, the page's and the loop's alike, record no operation events.
bool tracked(std::string_view name) { return name != "refresh" && isTrackedOperation(name); }

// These interrupt the running action and wait for its end, where the others are refused as busy.
bool stopping(std::string_view name) { return name == "disconnect" || name == "logout" || name == "quit"; }

// Builds the fields of an operation's result. Success carries three; a failure adds an error code,
// and the HTTP status only when the backend answered with an error: an API status of 402 gives
// "402", while a failure without an API error gives "CLIENT_ERROR" and no status.
ProductFields resultFields(std::string_view name, const keln::Status& outcome, std::chrono::milliseconds elapsed) {
  ProductFields fields{{"operation", std::string(name)},
                       {"outcome", outcome ? "success" : "failure"},
                       {"elapsed_ms", std::to_string(elapsed.count())}};
  if (outcome) return fields;
  const auto& api = outcome.error().api;
  fields["error_code"] = api ? api->Code : "CLIENT_ERROR";
  if (api) fields["http_status"] = std::to_string(api->Status);
  return fields;
}

}  // namespace

keln::Status App::Action(const Context& context, std::string_view name, const std::optional<nlohmann::json>& params) {
  // Absent parameters, and a list or a string in their place, become an empty object, so the
  // actions can look up keys without checking the type.
  const Params given = params && params->is_object() ? *params : Params::object();
  if (name == "product-event") {
    productUI(product_, given);
    return {};
  }
  if (!tracked(name)) return locked(context, name, given);

  product_.record("operation_started", {{"operation", std::string(name)}});
  const auto begun = std::chrono::steady_clock::now();
  auto outcome = locked(context, name, given);
  // Taken from the steady clock, which wall-clock changes don't move. For a stopping action the
  // time includes its wait for the operation lock.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  const auto fields = resultFields(name, outcome, elapsed);
  product_.record("operation_result", fields);
  // Also covers a connect refused as busy. That one never reaches finishAction, so it gets this
  // product event but no UI event.
  if (name == "connect" && !outcome) product_.record("vpn_connect_failed", fields);
  return outcome;
}

// The unlocked actions, then the operation lock and the action's own scope.
keln::Status App::locked(const Context& context, std::string_view name, const Params& params) {
  if (name == "hide") {
    platform_.Hide();
    return {};
  }
  if (name == "open") return platform_.Open(Str(member(params, "url")));
  if (name == "cancel-login") {
    // The check and the cancel happen under one lock, so another action can't take over between
    // them and be cancelled by mistake.
    std::lock_guard lock(mu_);
    if (state_.Operation == "google" && cancel_) cancel_();
    return {};
  }

  std::unique_lock operation(op_, std::defer_lock);
  if (stopping(name)) {
    std::function<void()> cancelRunning;
    {
      // Copied under the lock and called outside it. If the action ends in between, the copy still
      // holds that action's own scope, so a later action is not hit.
      std::lock_guard lock(mu_);
      cancelRunning = cancel_;
    }
    if (cancelRunning) cancelRunning();
    operation.lock();
  } else if (!operation.try_lock()) {
    return fail(std::string(waitMessage), ErrorKind::Busy);
  }

  // A child scope: cancelling it ends this action alone and leaves the caller's context running.
  const auto own = context.withCancel();
  {
    std::lock_guard lock(mu_);
    cancel_ = [own] { own.cancel(); };
    state_.Busy = true;
    state_.Operation = std::string(name);
    state_.Error.clear();
    state_.Notice.clear();
  }
  auto outcome = runAction(own, name, params);
  // Must come before the operation lock is released on return; otherwise it could clear the next
  // action's Busy, Operation and cancel.
  finishAction(name, outcome);
  own.cancel();
  return outcome;
}

void App::finishAction(std::string_view name, const keln::Status& outcome) {
  const bool connectFailed = name == "connect" && !outcome;
  // A connect turned away because a tunnel already runs leaves that tunnel's status and its
  // automatic reconnection as they were.
  const bool tunnelKept = connectFailed && outcome.error().kind == ErrorKind::TunnelRunning;
  {
    std::lock_guard lock(mu_);
    state_.Busy = false;
    state_.Operation.clear();
    cancel_ = nullptr;
    if (!outcome) state_.Error = outcome.error().text;
    // Only a connect that left no tunnel shows the error status and stops recovery; other failures
    // change just the error text.
    if (connectFailed && !tunnelKept) {
      setActionStatusLocked("error");
      desired_ = false;
    }
  }
  // Outside the block above, since mu_ must be free by the time the event is tracked.
  if (connectFailed) track("vpn_connect_failed", {{"error_code", "connection_failed"}});
}

keln::Status App::runAction(const Context& context, std::string_view name, const Params& params) {
  if (name == "connect") return connect(context, params);
  if (name == "disconnect") return disconnect();
  if (name == "install") return install();
  if (name == "refresh") return Refresh(context);
  if (name == "login" || name == "register") return signIn(context, name, params);
  if (name == "google") return google(context);
  if (name == "logout") return logout();
  if (name == "quit") return quit();
  if (name == "reset") return reset(context, params);
  if (name == "verify") return verify(context);
  if (name == "update") return update(context);
  if (name == "settings") return settings(params);
  return fail("Невідома дія: " + std::string(name));
}

}  // namespace keln
