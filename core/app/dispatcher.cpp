// One entry for everything the page asks and for the loop's own refresh and connect.
#include "core/app/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace keln {
namespace {

constexpr std::string_view waitMessage = "Дочекайтеся завершення поточної дії.";

// Refreshes, the page's and the loop's alike, record no operation events.
bool tracked(std::string_view name) { return name != "refresh" && isTrackedOperation(name); }

// A failure without an API error, such as a busy refusal, is reported as "CLIENT_ERROR" with no
// HTTP status; one with an API error carries the backend's code and status.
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

keln::Status unknownAction(const Dispatcher::Call& call) { return fail("Невідома дія: " + std::string(call.name)); }

}  // namespace

// Names in the table are views, so their text must outlive the dispatcher. An unknown name takes a
// turn like an ordinary action: it is refused as busy while another runs, and otherwise its error
// reaches the page.
Dispatcher::Dispatcher(AppState& state, AppAnalytics& analytics, std::vector<Entry> table)
    : state_(state), analytics_(analytics), table_(std::move(table)), unknown_{"", Turn::Tries, unknownAction} {}

// Linear search where the first match wins if a name is listed twice. The reference stays valid as
// long as the dispatcher, because the table never changes after construction.
const Dispatcher::Entry& Dispatcher::find(std::string_view name) const {
  const auto found = std::ranges::find(table_, name, &Entry::name);
  return found == table_.end() ? unknown_ : *found;
}

keln::Status Dispatcher::run(const Context& context, std::string_view name,
                             const std::optional<nlohmann::json>& params) {
  // Keeps the promise that Call::params is an object: null, a list or a string becomes {}.
  const Params given = params && params->is_object() ? *params : Params::object();
  const auto& entry = find(name);
  if (!tracked(name)) return take(context, entry, name, given);

  analytics_.record("operation_started", {{"operation", std::string(name)}});
  const auto begun = std::chrono::steady_clock::now();
  // The measured time includes a stopping action's wait for its turn, and a busy refusal is
  // counted as a failed operation.
  auto outcome = take(context, entry, name, given);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  const auto fields = resultFields(name, outcome, elapsed);
  analytics_.record("operation_result", fields);
  // Reached by a busy refusal too, which skips `finish` and so leaves the page's status and the UI
  // analytics alone.
  if (entry.startsTunnel && !outcome) analytics_.record("vpn_connect_failed", fields);
  return outcome;
}

// The action's turn at the operation lock, then its own scope.
keln::Status Dispatcher::take(const Context& context, const Entry& entry, std::string_view name, const Params& params) {
  // Gets the caller's context, not a scope of its own, so cancelRunning can't reach it.
  if (entry.turn == Turn::Beside) return entry.run({context, name, params});

  std::unique_lock operation(op_, std::defer_lock);
  if (entry.turn == Turn::Waits) {
    // Cancel first, then wait: the other way round would wait for the running action to finish by
    // itself.
    cancelRunning();
    operation.lock();
  } else if (!operation.try_lock()) {
    return fail(std::string(waitMessage), ErrorKind::Busy);
  }

  const auto own = context.withCancel();
  state_.locked([&](Guarded& guarded) {
    // The closure holds its own copy of the scope, so a cancel taken just before the action ends
    // still has something valid to call.
    guarded.cancelAction = [own] { own.cancel(); };
    guarded.page.Busy = true;
    guarded.page.Operation = std::string(name);
    guarded.page.Error.clear();
    guarded.page.Notice.clear();
  });
  auto outcome = entry.run({own, name, params});
  // Runs while the operation lock is held, so it can only clear this action's marks and not those
  // of a successor.
  finish(entry, outcome);
  own.cancel();
  return outcome;
}

void Dispatcher::finish(const Entry& entry, const keln::Status& outcome) {
  const bool connectFailed = entry.startsTunnel && !outcome;
  // A connect turned away because a tunnel already runs leaves that tunnel's status and its
  // automatic reconnection as they were.
  const bool tunnelKept = connectFailed && outcome.error().kind == ErrorKind::TunnelRunning;
  state_.locked([&](Guarded& guarded) {
    guarded.page.Busy = false;
    guarded.page.Operation.clear();
    guarded.cancelAction = nullptr;
    if (!outcome) guarded.page.Error = outcome.error().text;
    // For example, a failed connect with kind TunnelRunning sets Error but keeps the status and
    // `wanted`; any other failure of such an entry changes both.
    if (connectFailed && !tunnelKept) {
      guarded.setActionStatus(TunnelState::Error);
      guarded.run.wanted = false;
    }
  });
  // `track` takes the state lock itself, so calling it inside the step above would deadlock.
  if (connectFailed) analytics_.track("vpn_connect_failed", {{"error_code", "connection_failed"}});
}

void Dispatcher::cancelRunning() {
  // The lambda returns a copy, so the cancel runs after the state lock is released and whatever it
  // wakes can take that lock.
  const auto cancel = state_.locked([](const Guarded& guarded) { return guarded.cancelAction; });
  if (cancel) cancel();
}

void Dispatcher::cancelIfRunning(std::string_view name) {
  // Compares and cancels in one step, so the named action can't be replaced in between. The cancel
  // runs under the state lock here and must not take it again.
  state_.locked([&](const Guarded& guarded) {
    if (guarded.page.Operation == name && guarded.cancelAction) guarded.cancelAction();
  });
}

}  // namespace keln
