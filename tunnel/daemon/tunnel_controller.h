#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "tunnel/dataplane/data_plane.h"
#include "tunnel/dataplane/network_monitor.h"
#include "tunnel/protocol/messages.h"

namespace keln::tunnel {

// The one tunnel and the connection status of the manager it belongs to. Starting and stopping
// take seconds, so they run on a worker thread of their own; callers only ask for them and read
// the status, which moves connecting → connected, and disconnecting → disconnected, or falls to
// disconnected when the tunnel fails or drops by itself. The worker outlives every device
// process it starts (they end with it).
//
// While connected it heals the tunnel, woken only by events: after a resume from sleep, or when
// the network's news changed how the device reaches an endpoint, it makes a new handshake start
// at once (and builds the tunnel again when its device is gone), staying connected throughout.
class TunnelController {
 public:
  // Called with each new status, in order, under the controller's lock: it must not block.
  using Publish = std::function<void(const std::string& manager, const SessionState& state)>;

  // A kill switch the data plane holds already (one a killed run left) is the slot's from the
  // start: it stays until a start replaces it or a stop lifts it.
  TunnelController(DataPlane& dataPlane, Publish publish);
  TunnelController(const TunnelController&) = delete;
  ~TunnelController();

  // Accepted unless a tunnel is active; the status then moves on by itself.
  Status start(const std::string& manager, TunnelRequest request);
  // Stops the manager's tunnel, or, while no tunnel is active, lifts the kill switch the slot
  // still holds (after a drop, a failed start, or from a run that was killed); else nothing.
  void stop(const std::string& manager);
  // Disconnected for every manager but the tunnel's.
  SessionState state(const std::string& manager) const;
  // The reply to "stats" while the manager's tunnel is connected: rx, tx and handshake.
  std::optional<std::string> statisticsReply(const std::string& manager) const;
  // Takes the tunnel down and ends the worker; idempotent. A kill switch the slot holds for a
  // wanted tunnel stays (the helper fails closed across its restarts) unless `liftBlock`.
  void shutdown(bool liftBlock = false);

 private:
  void run();
  void wake() const;
  void setLocked(ConnectionStatus status, std::optional<Time> connectedDate = std::nullopt);
  bool activeLocked() const;
  void bringUp(TunnelRequest request);
  void takeDown();
  void checkDrop();
  // After the news settled: heals when the system resumed, an endpoint's path changed, or the
  // link it takes went down or up (`links`: those the news named).
  void healIfNeeded(bool resumed, const std::set<int>& links);
  // What the network and the system's sleep said, kept until the worker acts on it.
  struct News {
    std::optional<std::chrono::steady_clock::time_point> settleAt;  // when to look at the tunnel
    bool resumed = false;
    // Between the announcement of a sleep and the resume: the system may freeze the worker at
    // any point, so a device found gone then is the resume's to build again, not a drop.
    bool asleep = false;
    std::set<int> links;  // those the news named
  };
  // Reads what the network's and the bus's descriptors (the last two of `fds`) hold.
  void takeNews(const std::array<pollfd, 4>& fds, News& news);

  DataPlane& dataPlane_;
  Publish publish_;
  mutable std::mutex mu_;
  std::string manager_;  // the tunnel's manager: the running one, or the last one started
  SessionState state_{ConnectionStatus::Disconnected, std::nullopt};
  bool requested_;  // from a start to its stop: how long the kill switch stays
  std::optional<TunnelRequest> pendingStart_;
  bool pendingStop_ = false;
  bool shuttingDown_ = false;
  bool liftBlock_ = false;
  int wakeFd_ = -1;
  std::optional<NetworkMonitor> network_;
  std::unique_ptr<SleepMonitor> sleep_;
  std::vector<std::optional<RoutePath>> endpointPaths_;  // of the connected tunnel, when last looked at
  std::thread worker_;
};

}  // namespace keln::tunnel
