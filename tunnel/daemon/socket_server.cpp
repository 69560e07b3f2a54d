#include "daemon/socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "dataplane/daemon_log.h"
#include "protocol/line_channel.h"

namespace keln::tunnel {

using namespace std::chrono_literals;

namespace {

// Answers and events must leave within this time, or the connection is given up.
constexpr auto writeTimeout = 5s;
constexpr std::size_t usualSupplementaryGroups = 64;

// Takes the place of a socket left by an earlier run, but never of anything else.
Status clearStaleSocket(const std::filesystem::path& path) {
  struct stat existing {};
  if (lstat(path.c_str(), &existing) != 0) return errno == ENOENT ? Status() : systemError("checking " + path.string());
  if (!S_ISSOCK(existing.st_mode)) return fail(path.string() + " exists and is not a socket");
  if (unlink(path.c_str()) != 0) return systemError("removing the old socket " + path.string());
  return {};
}

Result<int> bindSocket(const std::filesystem::path& path, const AllowedPeer& allowed) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) return fail("the socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  std::error_code ec;
  if (std::filesystem::create_directories(path.parent_path(), ec); ec) {
    return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  if (auto ok = clearStaleSocket(path); !ok) return errorOf(ok);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket");
  // The socket is born with no access for anyone but its owner; group access comes after.
  const mode_t previous = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(previous);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    const auto error = systemError("binding " + path.string());
    ::close(fd);
    return error;
  }
  const bool forGroup = allowed.kind == AllowedPeer::Kind::Group;
  const uid_t owner = forGroup ? 0 : allowed.uid;
  const gid_t group = forGroup ? allowed.gid : 0;
  if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), forGroup ? 0660 : 0600) != 0) {
    const auto error = systemError("setting the owner of " + path.string());
    ::close(fd);
    unlink(path.c_str());
    return error;
  }
  return fd;
}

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

struct SocketServer::Connection {
  explicit Connection(int fd) : channel(fd, maxLineBytes) {}
  LineChannel channel;
  std::mutex writeMu;  // answers and events never interleave within a line
  std::atomic<bool> watching{false};
  std::atomic<bool> finished{false};
  std::thread thread;

  bool send(std::string_view line) {
    std::lock_guard lock(writeMu);
    return channel.writeLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout)).has_value();
  }
};

Result<std::unique_ptr<SocketServer>> SocketServer::listen(const std::filesystem::path& path, AllowedPeer allowed,
                                                           Service& service) {
  auto fd = bindSocket(path, allowed);
  if (!fd) return errorOf(fd);
  return std::unique_ptr<SocketServer>(new SocketServer(path, *fd, allowed, service));
}

SocketServer::SocketServer(std::filesystem::path path, int listenFd, AllowedPeer allowed, Service& service)
    : path_(std::move(path)),
      listenFd_(listenFd),
      stopFd_(eventfd(0, EFD_CLOEXEC)),
      allowed_(allowed),
      service_(service) {
  acceptor_ = std::thread([this] { acceptLoop(); });
  notifier_ = std::thread([this] { notifyLoop(); });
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
    auto connection = std::make_shared<Connection>(fd);
    if (!allowed(fd)) {
      log("refused a connection from a user outside the allowed user or group");
      connection->send(encodeError(RequestError{std::nullopt, ErrorCode::Refused, "not allowed to use keln-tunneld"}));
      continue;
    }
    reapFinished();
    std::lock_guard lock(connectionsMu_);
    if (connections_.size() >= maxConnections) {
      connection->send(encodeError(RequestError{std::nullopt, ErrorCode::Refused, "too many connections"}));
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
  std::string line;
  while (true) {
    auto outcome = connection->channel.readLine(line, -1ms);
    if (!outcome || *outcome == LineChannel::ReadOutcome::Closed) break;
    if (*outcome == LineChannel::ReadOutcome::TooLong) {
      // The rest of the stream cannot be trusted to start a new line: answer and hang up.
      connection->send(encodeError(RequestError{std::nullopt, ErrorCode::InvalidRequest,
                                                "the line is longer than " + std::to_string(maxLineBytes) + " bytes"}));
      break;
    }
    if (*outcome != LineChannel::ReadOutcome::Line) continue;
    auto request = decodeRequest(line);
    std::string answer;
    if (!request) {
      answer = encodeError(request.error());
    } else {
      auto handled = service_.handle(*request);
      if (handled.startWatching) connection->watching = true;
      answer = std::move(handled.line);
    }
    if (!connection->send(answer)) break;
  }
  shutdown(connection->channel.fd(), SHUT_RDWR);
  connection->finished = true;
}

void SocketServer::publish(std::string line) {
  std::lock_guard lock(eventsMu_);
  if (closing_) return;
  events_.push_back(std::move(line));
  eventsChanged_.notify_one();
}

void SocketServer::notifyLoop() {
  while (true) {
    std::string line;
    {
      std::unique_lock lock(eventsMu_);
      eventsChanged_.wait(lock, [this] { return closing_ || !events_.empty(); });
      if (closing_) return;
      line = std::move(events_.front());
      events_.pop_front();
    }
    std::vector<std::shared_ptr<Connection>> watchers;
    {
      std::lock_guard lock(connectionsMu_);
      for (const auto& connection : connections_) {
        if (connection->watching && !connection->finished) watchers.push_back(connection);
      }
    }
    for (const auto& watcher : watchers) {
      // A watcher that does not take its events is hung up on rather than waited for.
      if (!watcher->send(line)) shutdown(watcher->channel.fd(), SHUT_RDWR);
    }
  }
}

void SocketServer::close() {
  {
    std::lock_guard lock(eventsMu_);
    if (closing_) return;
    closing_ = true;
    eventsChanged_.notify_all();
  }
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  acceptor_.join();
  notifier_.join();
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(connectionsMu_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) shutdown(connection->channel.fd(), SHUT_RDWR);
  for (auto& connection : connections) connection->thread.join();
  ::close(listenFd_);
  unlink(path_.c_str());
}

}  // namespace keln::tunnel
