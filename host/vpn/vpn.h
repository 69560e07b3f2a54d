#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/records.h"
#include "host/native_error.h"
#include "host/platform/bundle.h"
#include "host/platform/extension_activator.h"
#include "host/platform/system_log.h"
#include "host/platform/tunnel_manager_store.h"
#include "host/runtime/main_queue.h"
#include "host/runtime/task.h"
#include "host/runtime/waiter.h"

namespace keln::host {

// The host's tunnel controller, the only place that touches the system's VPN machinery: it
// activates the packet-tunnel extension, keeps its saved configuration, starts, stops and queries
// the tunnel, and restarts a tunnel that dropped while the user wants it up.
//
// Everything runs on the main queue. Operations interleave only where they wait (activation,
// the completions of load, save and reload, the stop polls, the statistics wait); the generation
// counter and the `connecting` flag guard against that interleaving. The VPN and the platform it
// is given must outlive the queue's jobs.
class VPN {
 public:
  struct Platform {
    ExtensionActivator& activator;
    TunnelManagerStore& managers;
    const Bundle& bundle;
    SystemLog& log;
  };

  static constexpr auto stopPollInterval = std::chrono::milliseconds(100);
  static constexpr int stopPolls = 100;
  static constexpr auto statisticsTimeout = std::chrono::seconds(1);
  static constexpr auto restartInterval = std::chrono::seconds(10);
  // Replies to "stats" are a few dozen bytes; anything beyond this is ignored unread.
  static constexpr std::size_t statisticsReplyLimit = 65'536;

  VPN(MainQueue& queue, Platform platform);
  ~VPN();
  VPN(const VPN&) = delete;
  VPN& operator=(const VPN&) = delete;

  // Makes sure the extension is activated: fails with unavailable (not run from /Applications),
  // approval (waiting for the user, or a request still pending), reboot or tunnel.
  Task<HostStatus> install();

  // Connects with the bridge's parameters; ends once the system has accepted the start. Fails
  // with InvalidRequest, changing nothing, while another connect runs or when the parameters
  // are not withinLimits.
  Task<HostStatus> connect(bridge::ConnectParams params);

  // Stops the tunnel and waits until it is down: up to stopPolls reads, stopPollInterval apart.
  Task<HostStatus> disconnect();

  // The tunnel as the core reads it. The extension's statistics pass through unchanged.
  Task<HostResult<bridge::StatusResult>> status();

  // The bridge's "recovery": automatic restarts wanted or not.
  void setRecovery(bridge::RecoveryParams params) { recovery_ = params.enabled; }

  // Takes the window preference from the core's persisted record: "preferences" ->
  // "minimizeToTray". Bytes without a "preferences" object change nothing.
  void applyPreferences(std::string_view blob);

  // Closing the window hides it instead of quitting.
  bool minimize() const { return minimize_; }

 private:
  friend class VpnPeer;  // the tests read the controller's state through it
  class RequestDelegate;

  // Extension activation.
  void approvalNeeded(const std::shared_ptr<ActivationRequest>& request);
  void activationFinished(const std::shared_ptr<ActivationRequest>& request, ActivationResult result);
  void activationFailed(const std::shared_ptr<ActivationRequest>& request);
  void logActivationFailure(const SystemError& error);
  bool isCurrent(const std::shared_ptr<ActivationRequest>& request) const;
  // Hands the waiting install its outcome, at most once.
  void endActivationWait(HostStatus outcome);

  // The saved configuration.
  Task<HostResult<std::optional<TunnelManager>>> loadManager();
  Task<HostResult<TunnelManager>> configureManager(TunnelManager manager, std::string location, bool killSwitch);
  Task<SystemResult<TunnelManager>> saveManager(TunnelManager manager);
  void recoverTunnel(const std::optional<TunnelManager>& manager, ConnectionStatus status);

  // Connect's steps after its checks; `generation` is the value the connect stored.
  Task<HostStatus> connectChecked(bridge::ConnectParams params, std::int64_t generation);
  Task<std::optional<std::string>> statistics(std::shared_ptr<TunnelConnection> connection);
  bridge::StatusResult statusReport(const std::optional<TunnelManager>& manager, const TunnelConnection* connection,
                                    ConnectionStatus status) const;

  MainQueue& queue_;
  Platform platform_;
  std::shared_ptr<RequestDelegate> delegate_;

  std::optional<TunnelManager> manager_;
  std::optional<Waiter<HostStatus>> activation_;
  std::shared_ptr<ActivationRequest> activationRequest_;
  bool installed_ = false;
  std::optional<std::string> lastConfig_;
  bool recovery_ = true;
  bool requested_ = false;
  Clock::Instant retryAfter_ = Clock::Instant::min();
  bool connecting_ = false;
  std::int64_t generation_ = 0;
  bool minimize_ = true;
};

}  // namespace keln::host
