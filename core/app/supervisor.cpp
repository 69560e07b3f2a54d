// The background work: the tunnel poll every few seconds and the account refresh every minute.
#include "core/app/supervisor.h"

#include <algorithm>

#include "core/app/idle_connections.h"

namespace keln {
namespace {

// Whether more than `limit` has passed since `since` (or exactly `limit`, when `inclusive`).
bool olderThan(const Time& now, const Time& since, std::chrono::milliseconds limit, bool inclusive) {
  const auto age = elapsedBetween(since, now);
  return inclusive ? age >= limit : age > limit;
}

}  // namespace

// The loop is copied, but its members are references, so the app, the tasks and the lifetime must
// outlive this object.
Supervisor::Supervisor(Platform& platform, Client& client, AppState& state, AppAnalytics& analytics,
                       const AppOptions& options, Loop loop)
    : platform_(platform), client_(client), state_(state), analytics_(analytics), options_(options), loop_(loop) {}

void Supervisor::startAction(std::string name, std::optional<std::chrono::milliseconds> deadline) {
  // The task owns its name because it may run after this call has returned. It also captures this,
  // so the supervisor has to outlive the tasks it starts.
  loop_.tasks.start([this, name = std::move(name), deadline] {
    const auto context =
        deadline ? loop_.lifetime.withTimeout(*deadline, *options_.clock) : loop_.lifetime.withCancel();
    [[maybe_unused]] auto ignored = loop_.app.Action(context, name, std::nullopt);
  });
}

void Supervisor::run() {
  // Polling first gives the auto-connect check below the host's own answer about whether a tunnel
  // is already running.
  poll();
  if (state_.signedIn()) {
    // Runs in place rather than as a task, so the snapshot below is taken after the refresh has
    // returned. Its result is dropped: a failed refresh does not by itself prevent auto-connect.
    [[maybe_unused]] auto ignored = loop_.app.Action(
        loop_.lifetime.withTimeout(options_.startupRefreshDeadline, *options_.clock), "refresh", std::nullopt);
    const auto snapshot = loop_.app.Snapshot();
    if (snapshot.Preferences.AutoConnect && !snapshot.Tunnel.Running) startAction("connect", std::nullopt);
  }
  const auto& clock = *options_.clock;
  const auto begun = clock.now();
  auto nextPoll = begun + options_.pollInterval;
  auto nextRefresh = begun + options_.refreshInterval;
  while (clock.sleepUntil(loop_.lifetime, std::min(nextPoll, nextRefresh))) {
    tick(clock.now(), nextPoll, nextRefresh);
  }
}

void Supervisor::tick(Clock::TimePoint now, Clock::TimePoint& nextPoll, Clock::TimePoint& nextRefresh) {
  if (now >= nextPoll) {
    // The deadline is the caller's variable, changed by reference; left where it was, the loop
    // would find the same tick due again at once.
    nextPoll = nextTick(nextPoll, options_.pollInterval, now);
    const auto before = loop_.app.Snapshot().Status;
    poll();
    const auto after = loop_.app.Snapshot();
    // Only the step into Connected counts, so a tunnel that stays connected from poll to poll does
    // not start a refresh each time.
    if (before != TunnelState::Connected && after.Status == TunnelState::Connected && after.Authenticated) {
      dropIdleConnections(client_);
      startAction("refresh", std::nullopt);
    }
  }
  if (now >= nextRefresh) {
    nextRefresh = nextTick(nextRefresh, options_.refreshInterval, now);
    const auto snapshot = loop_.app.Snapshot();
    // A tick that falls while an action is busy is skipped, not postponed, because nextRefresh has
    // already moved on.
    if (snapshot.Authenticated && !snapshot.Busy) startAction("refresh", options_.periodicRefreshDeadline);
  }
}

void Supervisor::poll() {
  // The host is asked without the state lock, so the count is read before the call and compared
  // under the lock afterwards.
  const auto changesBefore = state_.actionStatusChanges();
  const auto answer = platform_.Status();
  struct Seen {
    TunnelState statusBefore, statusAfter;
    bool runningBefore, runningAfter;
    std::string location;
  };
  const auto seen = state_.locked([&](Guarded& guarded) -> std::optional<Seen> {
    // Asked before an action set the status, the answer tells of the tunnel before that action's
    // outcome and would undo it. The next poll asks again.
    if (guarded.run.actionStatusChanges != changesBefore) return std::nullopt;
    auto& page = guarded.page;
    Seen change{page.Status, page.Status, page.Tunnel.Running, page.Tunnel.Running, {}};
    if (answer) {
      applyTunnel(guarded, *answer);
    } else {
      // Tunnel.Running keeps its last known value here, so a failed query is not taken for a
      // disconnect.
      page.Tunnel.Error = answer.error().text;
      page.Error = answer.error().text;
      page.Status = TunnelState::Error;
    }
    change.statusAfter = page.Status;
    change.runningAfter = page.Tunnel.Running;
    change.location = page.Tunnel.Location;
    return change;
  });
  // Events are sent after the locked step, from the values copied inside it. A discarded answer
  // changed nothing, so it has no transition to report.
  if (!seen) return;
  if (seen->statusAfter == TunnelState::Connected && seen->statusBefore != TunnelState::Connected) {
    analytics_.record("vpn_connected", {{"location_id", seen->location}});
    analytics_.track("vpn_connected", {{"location_id", seen->location}});
  }
  if (answer && seen->runningBefore && !seen->runningAfter) {
    analytics_.record("vpn_disconnect_result", {{"outcome", "success"}});
    analytics_.track("vpn_disconnected");
  }
}

void Supervisor::applyTunnel(Guarded& guarded, const TunnelStatus& tunnel) const {
  auto& page = guarded.page;
  auto& run = guarded.run;
  // The tunnel's own data is replaced even while an action is busy; only the status and the run
  // are then left alone.
  page.Tunnel = tunnel;
  if (page.Busy) return;  // while an action runs, the status is the action's to set
  const auto now = options_.now();
  if (!tunnel.Running) {
    // This holds only while the tunnel is down: a running tunnel skips this branch and gets a new
    // status below.
    if (page.Status == TunnelState::Error) return;  // stays until an action changes it
    const bool recovering = run.wanted && page.Preferences.AutoReconnect && page.Authenticated;
    page.Status = recovering ? TunnelState::Reconnecting : TunnelState::Disconnected;
    return;
  }
  // A zero start means no run is known yet. Once set, it stays across polls, so the reconnect
  // limit below is measured from one fixed moment.
  if (run.started.isZero()) {
    run.started = tunnel.Started.isZero() ? now : tunnel.Started;
    run.wanted = true;  // a run we did not start, but one the user evidently wants
  }
  // A zero handshake means none has happened and is never fresh. The limit is inclusive, so a
  // handshake exactly freshHandshake old is already stale.
  const bool fresh = !tunnel.Handshake.isZero() && !olderThan(now, tunnel.Handshake, options_.freshHandshake, true);
  page.Status = fresh ? TunnelState::Connected : TunnelState::Connecting;
  // The limit is exclusive here: if reconnectAfter were 30 s, a run without a fresh handshake
  // would be Connecting at 30 s and Reconnecting at 31 s.
  if (!fresh && olderThan(now, run.started, options_.reconnectAfter, false)) page.Status = TunnelState::Reconnecting;
}

}  // namespace keln
