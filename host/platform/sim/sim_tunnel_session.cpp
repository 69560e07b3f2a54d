/*
 * Plays one tunnel connection as a state machine whose delays, failures and replies come from the
 * extension's behaviour. Starting and stopping enter a transitional status at once and queue the
 * final one; status changes go through enter(), which keeps the connection date and tells the
 * extension's listener. Provider messages leave the status alone and are answered through the
 * extension.
 */
#include "host/platform/sim/sim_tunnel_session.h"

namespace keln::host {
namespace {

constexpr std::string_view sessionErrorDomain = "sim.tunnel";

SystemError tunnelError(std::int64_t code, std::string description) {
  return {std::string(sessionErrorDomain), code, std::move(description)};
}

}  // namespace

SimTunnelSession::SimTunnelSession(MainQueue& queue, SimTunnelExtension& extension, std::function<bool()> startable)
    : queue_(queue), extension_(extension), startable_(std::move(startable)) {}

ConnectionStatus SimTunnelSession::status() const {
  ++statusReads_;
  return status_;
}

std::optional<std::chrono::system_clock::time_point> SimTunnelSession::connectedDate() const { return connectedAt_; }

void SimTunnelSession::stop() {
  if (!isActive(status_) || status_ == ConnectionStatus::Disconnecting) return;
  enter(ConnectionStatus::Disconnecting);
  // With neverStops nothing is queued, so the session stays in Disconnecting until drop() ends it.
  if (!extension_.behaviour.neverStops) enterLater(extension_.behaviour.stopDelay, ConnectionStatus::Disconnected);
}

void SimTunnelSession::start(const StartOptions& options, CompletionHandler<SystemStatus> accepted) {
  accepted(startNow(options));
}

SystemStatus SimTunnelSession::startNow(const StartOptions& options) {
  // These refusals come before the check for a running tunnel, so a repeated start can fail while
  // the tunnel is up.
  if (!startable_()) return std::unexpected(tunnelError(1, "the configuration is not saved or not enabled"));
  if (!extension_.active) return std::unexpected(tunnelError(2, "the extension is not activated"));
  if (extension_.behaviour.startFailure) return std::unexpected(*extension_.behaviour.startFailure);
  if (isActive(status_)) return {};  // already on its way
  ++startCount_;
  lastStartOptions_ = options;
  enter(ConnectionStatus::Connecting);
  // An extension without its configuration gives up instead of coming up.
  const bool configured = options.contains("wgConfig");
  enterLater(extension_.behaviour.connectDelay,
             configured ? ConnectionStatus::Connected : ConnectionStatus::Disconnected);
  return {};
}

SystemStatus SimTunnelSession::sendProviderMessage(std::string message,
                                                   CompletionHandler<std::optional<std::string>> responseHandler) {
  if (!isActive(status_)) return std::unexpected(tunnelError(3, "the tunnel is not running"));
  if (extension_.behaviour.messageFailure) return std::unexpected(*extension_.behaviour.messageFailure);
  if (message != "stats") {
    extension_.answer(std::nullopt, std::move(responseHandler));
    return {};
  }
  switch (extension_.behaviour.stats) {
    // The handler is destroyed uncalled, yet the caller is told that sending succeeded.
    case SimTunnelExtension::StatsAnswer::Silent: break;
    case SimTunnelExtension::StatsAnswer::Custom:
      extension_.answer(extension_.behaviour.customReply, std::move(responseHandler));
      break;
    case SimTunnelExtension::StatsAnswer::Counters: {
      const auto now = queue_.clock().wallNow();
      // While still connecting there is no date, so now stands in and the elapsed time is zero.
      extension_.answer(extension_.statsReply(connectedAt_.value_or(now), now), std::move(responseHandler));
      break;
    }
  }
  return {};
}

void SimTunnelSession::drop() {
  if (isActive(status_)) enter(ConnectionStatus::Disconnected);
}

void SimTunnelSession::enter(ConnectionStatus status) {
  ++transitions_;
  status_ = status;
  // The date stays while a connected tunnel reasserts or goes down.
  if (status == ConnectionStatus::Connected) {
    connectedAt_ = queue_.clock().wallNow();
  } else if (status != ConnectionStatus::Reasserting && status != ConnectionStatus::Disconnecting) {
    connectedAt_.reset();
  }
  if (extension_.onSessionStatus) extension_.onSessionStatus(status);
}

void SimTunnelSession::enterLater(Clock::Duration delay, ConnectionStatus status) {
  // The transition count makes a queued change lapse once any other change has happened. With the
  // default delays, if Connecting is transition 1 and stop() comes 200 ms later as transition 2,
  // Disconnected follows at 400 ms as transition 3; the Connected change due at 500 ms still
  // expects 1 and does nothing. The weak pointer lets the session go while a change is queued.
  queue_.postAfter(delay, [weak = weak_from_this(), expected = transitions_, status] {
    const auto session = weak.lock();
    if (session && session->transitions_ == expected) session->enter(status);
  });
}

}  // namespace keln::host
