#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "tunnel/daemon/options.h"
#include "tunnel/daemon/service.h"
#include "tunnel/daemon/socket_folder.h"

namespace keln::tunnel {

// What one connection may hold of the server, so that no client can keep the others out.
struct SocketLimits {
  std::chrono::milliseconds lineTimeout{std::chrono::seconds(10)};  // from a line's first byte to its end
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};  // between requests, unless watching
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(5)};  // for one answer or event to leave
  std::size_t maxQueuedEvents = 256;  // events waiting for one watcher; one more hangs up on it
};

// The Unix socket: only the allowed user or group may connect (checked on each connection's
// credentials, not only by the socket's mode); one thread per connection reads bounded lines,
// answers them in order and writes the connection's status events, if it watches.
class SocketServer {
 public:
  static constexpr std::size_t maxConnections = 32;

  // Binds the socket in its folder and serves it.
  static Result<std::unique_ptr<SocketServer>> listen(SocketFolder folder, AllowedPeer allowed, Service& service,
                                                      SocketLimits limits = {});
  // Serves a socket the folder has bound already (SocketFolder::listen); owns its descriptor.
  SocketServer(SocketFolder folder, int listenFd, AllowedPeer allowed, Service& service, SocketLimits limits = {});
  SocketServer(const SocketServer&) = delete;
  ~SocketServer();

  // Queues an event line for each watching connection; never blocks on them.
  void publish(const std::string& line);
  // Stops accepting, ends every connection and removes the socket; idempotent.
  void close();

 private:
  struct Connection;
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  bool answer(Connection& connection, const std::string& line);
  bool allowed(int fd) const;
  void reapFinished();

  SocketFolder folder_;
  int listenFd_;
  int stopFd_;
  AllowedPeer allowed_;
  Service& service_;
  SocketLimits limits_;

  std::mutex connectionsMu_;
  std::list<std::shared_ptr<Connection>> connections_;
  bool closing_ = false;

  std::thread acceptor_;
};

}  // namespace keln::tunnel
