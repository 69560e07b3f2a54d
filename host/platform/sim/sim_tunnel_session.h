#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/platform/sim/sim_tunnel_extension.h"
#include "host/platform/tunnel_session.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// The connection of one saved configuration, moving through the system's states on the main
// queue: after a start connecting, then connected; after a stop disconnecting, then
// disconnected; or down at once when the tunnel drops by itself.
class SimTunnelSession final : public TunnelSession, public std::enable_shared_from_this<SimTunnelSession> {
 public:
  // `startable` says whether the configuration is saved and enabled, as a start needs.
  SimTunnelSession(MainQueue& queue, SimTunnelExtension& extension, std::function<bool()> startable);

  ConnectionStatus status() const override;
  std::optional<std::chrono::system_clock::time_point> connectedDate() const override;
  void stop() override;
  // Accepts or refuses at once, as the system's own call does.
  void start(const StartOptions& options, CompletionHandler<SystemStatus> accepted) override;
  SystemStatus sendProviderMessage(std::string message,
                                   CompletionHandler<std::optional<std::string>> responseHandler) override;

  // The tunnel goes down by itself (the network went away, the extension ended).
  void drop();

  // What tests look at.
  int startCount() const { return startCount_; }
  const std::optional<StartOptions>& lastStartOptions() const { return lastStartOptions_; }
  int statusReads() const { return statusReads_; }

 private:
  SystemStatus startNow(const StartOptions& options);
  void enter(ConnectionStatus status);
  // Moves to `status` after `delay`, unless the session moved on meanwhile.
  void enterLater(Clock::Duration delay, ConnectionStatus status);

  MainQueue& queue_;
  SimTunnelExtension& extension_;
  std::function<bool()> startable_;
  ConnectionStatus status_ = ConnectionStatus::Disconnected;
  std::optional<Clock::WallTime> connectedAt_;
  std::uint64_t transitions_ = 0;  // tells a late timer that its moment has passed
  int startCount_ = 0;
  std::optional<StartOptions> lastStartOptions_;
  mutable int statusReads_ = 0;
};

// A connection that is not provided by a packet-tunnel extension, for the path where a saved
// configuration's connection is of another kind. Forwards to the session it stands for.
class SimPlainConnection final : public TunnelConnection {
 public:
  explicit SimPlainConnection(std::shared_ptr<SimTunnelSession> session) : session_(std::move(session)) {}

  ConnectionStatus status() const override { return session_->status(); }
  std::optional<std::chrono::system_clock::time_point> connectedDate() const override {
    return session_->connectedDate();
  }
  void stop() override { session_->stop(); }

 private:
  std::shared_ptr<SimTunnelSession> session_;
};

}  // namespace keln::host
