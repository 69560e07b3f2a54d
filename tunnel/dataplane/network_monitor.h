#pragma once

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/base/error.h"

namespace keln::tunnel {

// The kernel's news of links, addresses and routes (rtnetlink), as a descriptor to wait on: it
// is readable only when something changed, so a quiet network costs no wake-up.
class NetworkMonitor {
 public:
  static Result<NetworkMonitor> open();
  NetworkMonitor(NetworkMonitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NetworkMonitor& operator=(NetworkMonitor&&) = delete;
  ~NetworkMonitor();

  struct News {
    bool any = false;     // an overflow counts: something changed
    std::set<int> links;  // links that came, went, or went up or down (by index)
  };
  int fd() const { return fd_; }
  // Reads what is waiting.
  News drain();

 private:
  explicit NetworkMonitor(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// logind's PrepareForSleep signals on the system bus, where there is one and logind runs there.
class SleepMonitor {
 public:
  // Nothing (and the reason) where the system bus cannot be reached.
  static Result<std::unique_ptr<SleepMonitor>> open();
  virtual ~SleepMonitor() = default;
  virtual int fd() const = 0;
  struct News {
    bool resumed = false;  // the system resumed meanwhile
    bool asleep = false;   // the last word: a sleep announced and no resume since
  };
  // Reads what is waiting.
  virtual News drain() = 0;
};

}  // namespace keln::tunnel
