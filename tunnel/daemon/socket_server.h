#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "daemon/options.h"
#include "daemon/service.h"

namespace keln::tunnel {

// The Unix socket: only the allowed user or group may connect (checked on each connection's
// credentials, not only by the socket's mode); one thread per connection reads bounded lines
// and answers them in order; status events go to the connections that asked to watch.
class SocketServer {
 public:
  static constexpr std::size_t maxConnections = 32;

  static Result<std::unique_ptr<SocketServer>> listen(const std::filesystem::path& path, AllowedPeer allowed,
                                                      Service& service);
  SocketServer(const SocketServer&) = delete;
  ~SocketServer();

  // Queues an event line for the watching connections; never blocks on them.
  void publish(std::string line);
  // Stops accepting, ends every connection and removes the socket; idempotent.
  void close();

 private:
  struct Connection;
  SocketServer(std::filesystem::path path, int listenFd, AllowedPeer allowed, Service& service);
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  void notifyLoop();
  bool allowed(int fd) const;
  void reapFinished();

  std::filesystem::path path_;
  int listenFd_;
  int stopFd_;
  AllowedPeer allowed_;
  Service& service_;

  std::mutex connectionsMu_;
  std::list<std::shared_ptr<Connection>> connections_;

  std::mutex eventsMu_;
  std::condition_variable eventsChanged_;
  std::deque<std::string> events_;
  bool closing_ = false;

  std::thread acceptor_;
  std::thread notifier_;
};

}  // namespace keln::tunnel
