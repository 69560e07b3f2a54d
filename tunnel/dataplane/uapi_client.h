#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln::tunnel {

// The WireGuard cross-platform configuration protocol over a user-space device's socket.
class UapiClient {
 public:
  explicit UapiClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  // Sends a "set=1" request (its body, ending in an empty line); fails with the device's errno.
  Status set(std::string_view request) const;
  // The "get=1" answer's key=value lines, without the closing errno line.
  Result<std::string> get() const;
  // Whether the device listens on its socket yet.
  bool reachable() const;

 private:
  Result<std::string> exchange(std::string_view request) const;
  std::string socketPath_;
  std::chrono::milliseconds timeout_{800};  // leaves room within the one-second statistics answer
};

}  // namespace keln::tunnel
