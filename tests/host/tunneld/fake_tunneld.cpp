/*
 * Runs a scripted helper with one thread that accepts connections and a further thread for each
 * connection. A request line is decoded, recorded under mu_, passed to the handler and answered on
 * the same connection. A "watch" that succeeds marks its connection for publish(), which writes
 * events from the caller's thread, so each connection has a write lock to keep answers and events
 * apart. Where both locks are held, mu_ is taken first.
 */
#include "tests/host/tunneld/fake_tunneld.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace keln::host::testing {

using namespace std::chrono_literals;

FakeTunneld::FakeTunneld(std::filesystem::path socket, Handler handler)
    : socket_(std::move(socket)), handler_(std::move(handler)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  // The socket already listens when the thread starts, so a client can connect as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] { accept(); });
}

FakeTunneld::~FakeTunneld() {
  closing_ = true;
  // The acceptor ends first, so no connection can be added once the list is taken below.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::filesystem::remove(socket_);
  std::list<std::unique_ptr<Connection>> connections;
  {
    // The list is moved out under the lock but joined without it: a serving thread may still need
    // mu_ to record a request or to publish, and joining it with the lock held would deadlock.
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) {
    ::shutdown(connection->channel.fd(), SHUT_RDWR);
    connection->thread.join();
  }
}

void FakeTunneld::accept() {
  while (!closing_) {
    pollfd ready{listenFd_, POLLIN, 0};
    // The wait is cut into 50 ms pieces so that closing_ is noticed without a new connection.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The list holds pointers, so the reference given to the thread stays valid while the list
    // grows or is swapped.
    auto& connection = *connections_.emplace_back(std::make_unique<Connection>(fd));
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void FakeTunneld::serve(Connection& connection) {
  std::string line;
  while (!closing_) {
    auto outcome = connection.channel.readLine(line, 100ms);
    if (!outcome || *outcome == tunnel::LineChannel::ReadOutcome::Closed ||
        *outcome == tunnel::LineChannel::ReadOutcome::TooLong) {
      return;
    }
    // What remains is a wait that brought no line; going round again checks closing_.
    if (*outcome != tunnel::LineChannel::ReadOutcome::Line) continue;
    auto request = tunnel::decodeRequest(line);
    std::string answer;
    if (!request) {
      answer = tunnel::encodeError(request.error());
    } else {
      {
        // Released before the handler runs, because the handler may call publish() or requests(),
        // which take the same lock.
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      const auto reply = handler_(*this, *request);
      if (reply.hangUp) {
        ::shutdown(connection.channel.fd(), SHUT_RDWR);
        return;
      }
      answer = reply.error ? tunnel::encodeError({request->id, *reply.error, reply.message})
                           : tunnel::encodeResult(request->id, reply.result.dump());
      // Set before the answer is written: once watchers() counts this connection, a published
      // event reaches it, possibly ahead of the answer to "watch".
      if (!reply.error && request->method == "watch") connection.watching = true;
    }
    std::lock_guard lock(connection.writeMu);
    if (!connection.channel.writeLine(answer, 1s)) return;
  }
}

void FakeTunneld::stopListening() {
  std::error_code ignored;
  // Only the path goes. The listening descriptor and the acceptor stay until destruction.
  std::filesystem::remove(socket_, ignored);
}

void FakeTunneld::publish(const std::string& manager, tunnel::SessionState state) {
  const auto line = tunnel::encodeStatusEvent(manager, state);
  std::lock_guard lock(mu_);
  for (auto& connection : connections_) {
    if (!connection->watching) continue;
    std::lock_guard write(connection->writeMu);
    (void)connection->channel.writeLine(line, 1s);
  }
}

std::vector<tunnel::Request> FakeTunneld::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<tunnel::Request> FakeTunneld::requests(std::string_view method) const {
  std::vector<tunnel::Request> found;
  // The loop runs over a copy made under the lock, so its elements can be moved out.
  for (auto& request : requests()) {
    if (request.method == method) found.push_back(std::move(request));
  }
  return found;
}

std::size_t FakeTunneld::watchers() const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const auto& connection : connections_) count += connection->watching ? 1 : 0;
  return count;
}

}  // namespace keln::host::testing
