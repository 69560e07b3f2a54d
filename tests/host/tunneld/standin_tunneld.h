#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "tests/host/tunneld/fake_tunneld.h"

namespace keln::host::testing {

// keln-tunneld as Keln meets it, without a tunnel: activation completes, configurations are
// saved and loaded, a start connects (watchers hear "connecting", then "connected"), a stop
// disconnects, and "stats" is answered with a fresh handshake and growing counters. A test can
// hold the answers to starts, as a helper busy building a tunnel does.
class StandinTunneld {
 public:
  explicit StandinTunneld(std::filesystem::path socket);
  ~StandinTunneld();
  StandinTunneld(const StandinTunneld&) = delete;
  StandinTunneld& operator=(const StandinTunneld&) = delete;

  // From now on each start waits, unanswered, until releaseStarts.
  void holdStarts();
  void releaseStarts();
  // Starts received and not answered yet.
  int startsHeld() const;

  FakeTunneld& helper() { return helper_; }

 private:
  FakeTunneld::Reply answer(FakeTunneld& helper, const tunnel::Request& request);
  FakeTunneld::Reply start(FakeTunneld& helper, const std::string& manager, std::unique_lock<std::mutex>& lock);
  FakeTunneld::Reply stats(const std::string& manager) const;

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool holding_ = false;
  bool closing_ = false;
  int held_ = 0;
  std::uint64_t saved_ = 0;
  std::map<std::string, nlohmann::json> managers_;
  std::map<std::string, tunnel::SessionState> sessions_;
  FakeTunneld helper_;  // last: its threads call answer()
};

}  // namespace keln::host::testing
