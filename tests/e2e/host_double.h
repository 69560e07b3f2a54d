#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/core/process/scripted_host.h"

namespace keln::testing {

// The host side of a running keln-core: answers every bridge request on its own task like the
// real host with a working tunnel, and remembers what it was asked.
class HostDouble {
 public:
  // Takes over after start-up; `storedBlob` is what "load" returned.
  HostDouble(ScriptedHost& core, std::string storedBlob);
  ~HostDouble();  // waits for the core to close its output

  // After a connect the tunnel reports no handshake for this many status polls, then fresh
  // handshakes and growing traffic.
  void setPollsBeforeHandshake(int polls);
  // Whether the tunnel is up as the host sees it.
  bool running() const;
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests(const std::string& method) const;
  // The last blob saved by the core, decoded.
  std::string savedBlob() const;
  // Waits a bounded time for a request with this method.
  bool waitFor(const std::string& method, std::chrono::milliseconds timeout = patience) const;

 private:
  void serve();
  nlohmann::json statusLocked();

  ScriptedHost& core_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;
  std::string blob_;
  bool running_ = false;
  std::string location_;
  std::string started_;
  int pollsBeforeHandshake_ = 1;
  int pollsSinceConnect_ = 0;
  std::uint64_t rx_ = 0, tx_ = 0;
  std::thread task_;
};

}  // namespace keln::testing
