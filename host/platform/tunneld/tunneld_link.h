#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/thread.h"
#include "core/base/worker_pool.h"
#include "host/platform/system_error.h"
#include "host/platform/tunnel_manager.h"
#include "tunnel/protocol/tunnel_client.h"

namespace keln::host {

// The domain of every failure the keln-tunneld adapters report; the codes tell the helper's
// refusals apart from a helper that cannot be reached.
inline constexpr std::string_view tunneldErrorDomain = "keln-tunneld";
enum class TunneldErrorCode : std::int64_t {
  InvalidRequest = 1,
  UnknownMethod = 2,
  NotFound = 3,
  Refused = 4,
  Failed = 5,
  Unreachable = 6,  // gone in the middle of a request, not answering in time, or answering nonsense
  NotAllowed = 7,   // this user may not use the helper's socket
  Absent = 8,       // no helper listens at the socket: not installed, or not running
};
SystemError tunneldError(TunneldErrorCode code, std::string description);
TunneldErrorCode tunneldErrorCode(tunnel::ErrorCode code);

struct TunneldOptions {
  std::filesystem::path socket = "/run/keln-tunneld/socket";
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(5);
  // How soon the status watch tries again after the helper went away; each failed try doubles
  // the wait, up to the longest, so an absent helper costs next to nothing. A request that
  // reaches the helper wakes the watch at once.
  std::chrono::milliseconds reconnectInterval = std::chrono::milliseconds(250);
  std::chrono::milliseconds longestReconnectInterval = std::chrono::seconds(5);
};

struct TunneldState {
  ConnectionStatus status = ConnectionStatus::Disconnected;
  std::optional<std::chrono::system_clock::time_point> connectedDate;
};

// The adapters' one way to keln-tunneld: requests go one at a time over a connection of a worker
// thread, in the order they were submitted, and a second connection watches status events into
// a cache that the main thread reads without waiting. While the helper is away every cached
// tunnel reads disconnected (its tunnels end with it), and both connections come back by
// themselves once it returns.
class TunneldLink {
 public:
  explicit TunneldLink(TunneldOptions options);
  ~TunneldLink();
  TunneldLink(const TunneldLink&) = delete;
  TunneldLink& operator=(const TunneldLink&) = delete;

  // One request on the worker thread; the client is connected first (again, after a failure).
  // False when the link is closing (nothing runs).
  using Job = std::function<void(TunneldLink&)>;
  bool submit(Job job);

  // On the worker thread only. One request; a failure to reach the helper drops the connection
  // so the next request connects again.
  SystemResult<nlohmann::json> call(std::string_view method, const nlohmann::json& params);

  // The cached status of a saved configuration (disconnected until the helper says otherwise).
  TunneldState state(const std::string& manager) const;
  // Counts the status changes of a configuration seen so far.
  std::uint64_t changes(const std::string& manager) const;
  // On the worker thread, after a request: records the helper's answer for a configuration whose
  // events have not said more since `seenChanges` was read.
  void assume(const std::string& manager, tunnel::SessionState state, std::uint64_t seenChanges);

  // Called on the watch thread with each status change the helper reports.
  void setObserver(std::function<void(const std::string& manager, ConnectionStatus)> observer);

  const TunneldOptions& options() const { return options_; }

 private:
  struct Entry {
    TunneldState state;
    std::uint64_t changes = 0;
  };
  void watch(std::stop_token stop);
  // Waits `interval` before the watch tries again; true when a request found the helper meanwhile.
  bool waitBeforeRetry(const std::stop_token& stop, std::chrono::milliseconds interval);
  void watchOnce(tunnel::TunnelClient& client, const std::stop_token& stop, std::uint64_t run);
  std::uint64_t helperRun() const;
  // False when `run` has ended: what a connection of an earlier run says is no longer true.
  bool record(const std::string& manager, const tunnel::SessionState& state, std::uint64_t run);
  // The helper of `run` went away, and every tunnel with it; nothing when that was noticed already.
  void helperGone(std::uint64_t run);

  TunneldOptions options_;
  std::unique_ptr<tunnel::TunnelClient> client_;  // worker thread only
  std::uint64_t clientRun_ = 0;                   // the helper's run client_ was opened in; worker only
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  // Counts the helper's goings that either connection noticed; each connection remembers the run
  // it was opened in, so the one noticing late changes nothing.
  std::uint64_t helperRun_ = 0;
  std::function<void(const std::string&, ConnectionStatus)> observer_;
  // Wakes the watch's wait between tries when a request has found the helper.
  std::mutex retryMu_;
  bool helperFound_ = false;
  std::condition_variable_any retry_;
  WorkerPool worker_{{.maxThreads = 1, .keptIdle = 1}};
  Thread watcher_;
};

}  // namespace keln::host
