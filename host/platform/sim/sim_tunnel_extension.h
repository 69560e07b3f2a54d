#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/system_error.h"
#include "host/platform/tunnel_manager.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// The packet-tunnel extension as the simulation plays it: how fast a tunnel comes up and goes
// down, the traffic it counts and how it answers "stats". Tests change `behaviour` to script
// each path; the defaults behave like a healthy extension.
class SimTunnelExtension {
 public:
  enum class StatsAnswer {
    Counters,  // {"rx":…,"tx":…,"handshake":…} of the running tunnel
    Custom,    // exactly `customReply`
    Silent,    // never answers
  };

  struct Behaviour {
    Clock::Duration connectDelay = std::chrono::milliseconds(500);  // connecting, then connected
    Clock::Duration stopDelay = std::chrono::milliseconds(200);     // disconnecting, then disconnected
    bool neverStops = false;                                        // stays disconnecting
    std::optional<SystemError> startFailure;                        // the system refuses every start
    std::uint64_t rxPerSecond = 125'000;
    std::uint64_t txPerSecond = 25'000;
    Clock::Duration handshakeInterval = std::chrono::minutes(2);
    StatsAnswer stats = StatsAnswer::Counters;
    std::string customReply;
    std::optional<SystemError> messageFailure;                   // sending a message fails at once
    Clock::Duration replyDelay = std::chrono::milliseconds(20);  // on the main queue
    bool replyFromOtherThread = false;                           // at once, from a thread of its own
  };

  explicit SimTunnelExtension(MainQueue& queue);
  ~SimTunnelExtension();
  SimTunnelExtension(const SimTunnelExtension&) = delete;
  SimTunnelExtension& operator=(const SimTunnelExtension&) = delete;

  Behaviour behaviour;
  bool active = false;  // activated in this system
  // Told every status a tunnel session of this extension enters, as the system shows it.
  std::function<void(ConnectionStatus)> onSessionStatus;

  // The reply to "stats" of a tunnel connected since `connectedAt`.
  std::string statsReply(Clock::WallTime connectedAt, Clock::WallTime now) const;
  // Answers a provider message the way `behaviour` says.
  void answer(std::optional<std::string> reply, CompletionHandler<std::optional<std::string>> handler);
  // Waits for the replies given from threads of their own.
  void joinReplyThreads();

 private:
  MainQueue& queue_;
  std::vector<std::jthread> replyThreads_;
};

}  // namespace keln::host
