// The background work: the tunnel poll every few seconds and the account refresh every minute.
#include "core/app/app.h"

namespace keln {
namespace {

// Whether more than `limit` has passed since `since` (or exactly `limit`, when `inclusive`).
bool olderThan(const Time& now, const Time& since, std::chrono::milliseconds limit, bool inclusive) {
  const auto age = elapsedBetween(since, now);
  return inclusive ? age >= limit : age > limit;
}

}  // namespace

std::uint64_t App::actionStatusChanges() {
  std::lock_guard lock(mu_);
  return actionStatusChanges_;
}

void App::setActionStatusLocked(std::string_view status) {
  state_.Status = std::string(status);
  ++actionStatusChanges_;
}

bool App::signedIn() {
  std::lock_guard lock(mu_);
  return state_.Authenticated;
}

void App::startAction(std::string name, std::optional<std::chrono::milliseconds> deadline) {
  tasks_.start([this, name = std::move(name), deadline] {
    const auto context = deadline ? lifetime_.withTimeout(*deadline) : lifetime_.withCancel();
    [[maybe_unused]] auto ignored = Action(context, name, std::nullopt);
  });
}

void App::supervise() {
  pollTunnel();
  if (signedIn()) {
    [[maybe_unused]] auto ignored =
        Action(lifetime_.withTimeout(options_.startupRefreshDeadline), "refresh", std::nullopt);
    const auto snapshot = Snapshot();
    if (snapshot.Preferences.AutoConnect && !snapshot.Tunnel.Running) startAction("connect", std::nullopt);
  }
  const auto& clock = *options_.clock;
  const auto begun = clock.now();
  auto nextPoll = begun + options_.pollInterval;
  auto nextRefresh = begun + options_.refreshInterval;
  while (clock.sleepUntil(lifetime_, std::min(nextPoll, nextRefresh))) {
    const auto now = clock.now();
    if (now >= nextPoll) {
      nextPoll = nextTick(nextPoll, options_.pollInterval, now);
      const auto before = Snapshot().Status;
      pollTunnel();
      const auto after = Snapshot();
      if (before != "connected" && after.Status == "connected" && after.Authenticated) {
        resetMacNetwork();
        startAction("refresh", std::nullopt);
      }
    }
    if (now >= nextRefresh) {
      nextRefresh = nextTick(nextRefresh, options_.refreshInterval, now);
      const auto snapshot = Snapshot();
      if (snapshot.Authenticated && !snapshot.Busy) startAction("refresh", options_.periodicRefreshDeadline);
    }
  }
}

void App::pollTunnel() {
  const auto changesBefore = actionStatusChanges();
  const auto answer = platform_.Status();
  std::string statusBefore, statusAfter, location;
  bool runningBefore = false, runningAfter = false;
  {
    std::lock_guard lock(mu_);
    // Asked before an action set the status, the answer tells of the tunnel before that action's
    // outcome and would undo it. The next poll asks again.
    if (actionStatusChanges_ != changesBefore) return;
    statusBefore = state_.Status;
    runningBefore = state_.Tunnel.Running;
    if (answer) {
      applyTunnelLocked(*answer);
    } else {
      state_.Tunnel.Error = answer.error().text;
      state_.Error = answer.error().text;
      state_.Status = "error";
    }
    statusAfter = state_.Status;
    runningAfter = state_.Tunnel.Running;
    location = state_.Tunnel.Location;
  }
  if (statusAfter == "connected" && statusBefore != "connected") {
    product_.record("vpn_connected", {{"location_id", location}});
    track("vpn_connected", {{"location_id", location}});
  }
  if (answer && runningBefore && !runningAfter) {
    product_.record("vpn_disconnect_result", {{"outcome", "success"}});
    track("vpn_disconnected");
  }
}

void App::applyTunnelLocked(const TunnelStatus& tunnel) {
  state_.Tunnel = tunnel;
  if (state_.Busy) return;  // while an action runs, the status is the action's to set
  const auto now = options_.now();
  if (!tunnel.Running) {
    if (state_.Status == "error") return;  // stays until an action changes it
    const bool recovering = desired_ && state_.Preferences.AutoReconnect && state_.Authenticated;
    state_.Status = recovering ? "reconnecting" : "disconnected";
    return;
  }
  if (started_.isZero()) {
    started_ = tunnel.Started.isZero() ? now : tunnel.Started;
    desired_ = true;  // a run we did not start, but one the user evidently wants
  }
  const bool fresh = !tunnel.Handshake.isZero() && !olderThan(now, tunnel.Handshake, options_.freshHandshake, true);
  state_.Status = fresh ? "connected" : "connecting";
  if (!fresh && olderThan(now, started_, options_.reconnectAfter, false)) state_.Status = "reconnecting";
}

}  // namespace keln
