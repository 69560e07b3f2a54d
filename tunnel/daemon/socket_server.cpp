#include "tunnel/daemon/socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/protocol/line_channel.h"

namespace keln::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t usualSupplementaryGroups = 64;

// The peer's supplementary groups as they were when it connected; none when they cannot be read.
std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(usualSupplementaryGroups);
  // A longer list fails with ERANGE and the size it needs; it cannot change after the connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) break;
    groups.resize(length / sizeof(gid_t));
  }
  return {};
}

}  // namespace

// One client. Its thread is the only writer once it runs, so answers and events never
// interleave; events reach it through a bounded queue and a wake-up descriptor.
struct SocketServer::Connection {
  explicit Connection(int fd) : channel(fd, maxLineBytes), wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Connection() { ::close(wakeFd); }

  LineChannel channel;
  int wakeFd;
  std::atomic<bool> watching{false};
  std::atomic<bool> finished{false};
  std::thread thread;
  std::mutex eventsMu;
  std::deque<std::string> events;

  bool send(std::string_view line, std::chrono::milliseconds timeout) {
    return channel.writeLine(line, timeout).has_value();
  }
  // False when the queue is full: the watcher has fallen too far behind.
  bool queue(const std::string& line, std::size_t limit) {
    std::lock_guard lock(eventsMu);
    if (events.size() >= limit) return false;
    events.push_back(line);
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
    return true;
  }
  std::deque<std::string> takeEvents() {
    std::lock_guard lock(eventsMu);
    std::uint64_t count = 0;
    (void)!read(wakeFd, &count, sizeof count);
    return std::exchange(events, {});
  }
};

Result<std::unique_ptr<SocketServer>> SocketServer::listen(SocketFolder folder, AllowedPeer allowed, Service& service,
                                                           SocketLimits limits) {
  auto fd = folder.listen(allowed);
  if (!fd) return errorOf(fd);
  return std::make_unique<SocketServer>(std::move(folder), *fd, allowed, service, limits);
}

SocketServer::SocketServer(SocketFolder folder, int listenFd, AllowedPeer allowed, Service& service,
                           SocketLimits limits)
    : folder_(std::move(folder)),
      listenFd_(listenFd),
      stopFd_(eventfd(0, EFD_CLOEXEC)),
      allowed_(allowed),
      service_(service),
      limits_(limits) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SocketServer::~SocketServer() {
  close();
  ::close(stopFd_);
}

bool SocketServer::allowed(int fd) const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (allowed_.kind == AllowedPeer::Kind::User) return credentials.uid == allowed_.uid;
  if (credentials.gid == allowed_.gid) return true;
  const auto groups = peerGroups(fd);
  return std::ranges::find(groups, allowed_.gid) != groups.end();
}

void SocketServer::acceptLoop() {
  while (true) {
    std::array<pollfd, 2> fds{pollfd{listenFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A refusal is one short line: it fits the new socket's buffer, so it never waits.
    auto connection = std::make_shared<Connection>(fd);
    if (!allowed(fd)) {
      log("refused a connection from a user outside the allowed user or group");
      connection->send(encodeError(RequestError{std::nullopt, ErrorCode::Refused, "not allowed to use keln-tunneld"}),
                       limits_.writeTimeout);
      continue;
    }
    reapFinished();
    std::lock_guard lock(connectionsMu_);
    if (connections_.size() >= maxConnections) {
      connection->send(encodeError(RequestError{std::nullopt, ErrorCode::Refused, "too many connections"}),
                       limits_.writeTimeout);
      continue;
    }
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
}

void SocketServer::reapFinished() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard lock(connectionsMu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        finished.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) connection->thread.join();
}

void SocketServer::serve(const std::shared_ptr<Connection>& connection) {
  using Outcome = LineChannel::ReadOutcome;
  std::string line;
  while (true) {
    bool sent = true;
    for (const auto& event : connection->takeEvents()) sent = sent && connection->send(event, limits_.writeTimeout);
    if (!sent) break;
    // A watcher waits for events as long as it likes; any other connection must keep asking.
    const auto idle = connection->watching ? -1ms : limits_.idleTimeout;
    auto outcome = connection->channel.readLine(line, idle, limits_.lineTimeout, connection->wakeFd);
    if (!outcome || *outcome == Outcome::Closed) break;
    if (*outcome == Outcome::Woken) continue;
    if (*outcome == Outcome::TimedOut) {
      // Half a line holds a place that others may need: it is refused and the connection closed.
      if (connection->channel.holdsPartialLine()) {
        connection->send(
            encodeError(RequestError{std::nullopt, ErrorCode::InvalidRequest, "the line did not end in time"}),
            limits_.writeTimeout);
      }
      break;
    }
    if (*outcome == Outcome::TooLong) {
      // The rest of the stream cannot be trusted to start a new line: answer and hang up.
      connection->send(encodeError(RequestError{std::nullopt, ErrorCode::InvalidRequest,
                                                "the line is longer than " + std::to_string(maxLineBytes) + " bytes"}),
                       limits_.writeTimeout);
      break;
    }
    if (!answer(*connection, line)) break;
  }
  shutdown(connection->channel.fd(), SHUT_RDWR);
  connection->finished = true;
}

bool SocketServer::answer(Connection& connection, const std::string& line) {
  auto request = decodeRequest(line);
  if (!request) return connection.send(encodeError(request.error()), limits_.writeTimeout);
  auto handled = service_.handle(*request);
  if (handled.startWatching) connection.watching = true;
  return connection.send(handled.line, limits_.writeTimeout);
}

void SocketServer::publish(const std::string& line) {
  std::lock_guard lock(connectionsMu_);
  if (closing_) return;
  for (const auto& connection : connections_) {
    if (!connection->watching || connection->finished) continue;
    if (connection->queue(line, limits_.maxQueuedEvents)) continue;
    // A watcher that does not take its events is hung up on rather than waited for.
    log("a watcher fell " + std::to_string(limits_.maxQueuedEvents) + " events behind; it is hung up on");
    connection->watching = false;
    shutdown(connection->channel.fd(), SHUT_RDWR);
  }
}

void SocketServer::close() {
  {
    std::lock_guard lock(connectionsMu_);
    if (closing_) return;
    closing_ = true;
  }
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  acceptor_.join();
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(connectionsMu_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) shutdown(connection->channel.fd(), SHUT_RDWR);
  for (auto& connection : connections) connection->thread.join();
  ::close(listenFd_);
  folder_.removeSocket();
}

}  // namespace keln::tunnel
