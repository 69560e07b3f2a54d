#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/error.h"

namespace keln::testing {

// A bare TCP listener on 127.0.0.1 for peers the HTTP server cannot play (a TLS endpoint, a
// proxy). Connections are served one after another on the listener's own thread.
class LoopbackListener {
 public:
  using Serve = std::function<void(int connection)>;

  static keln::Result<std::unique_ptr<LoopbackListener>> start(Serve serve);
  LoopbackListener(int fd, std::uint16_t port, Serve serve);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void run();

  int fd_;
  std::uint16_t port_;
  Serve serve_;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// Reads up to the blank line that ends a request's head; empty when the peer stops first.
std::string readRequestHead(const std::function<long(char*, int)>& receive);
std::string readRequestHead(int connection);

}  // namespace keln::testing
