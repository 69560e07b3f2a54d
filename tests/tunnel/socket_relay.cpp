/*
 * Relays bytes between connections on one Unix socket and another from a single thread. start()
 * binds the listening socket and the constructor launches run(), which polls every descriptor and
 * hands ready ones to accept(), fromKeln() or fromHelper(). A test arms a method name with
 * holdAnswersAfter() before sending the request; holdsAfter() spots that request and disarms the
 * name, and fromHelper() then drops and counts what comes back, which releases waitHeldAnswer().
 * The lock guards the armed name, the count and the stop flag.
 */
#include "tests/tunnel/socket_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

namespace keln::tunnel::testing {
namespace {

constexpr std::size_t maxPairs = 16;
constexpr std::size_t maxLine = 1 << 20;

std::optional<sockaddr_un> unixAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed struct supplies.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<SocketRelay>> SocketRelay::start(std::filesystem::path listenPath,
                                                        std::filesystem::path upstream) {
  const auto address = unixAddress(listenPath);
  if (!address) return fail("the relay's socket path is too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  // bind fails if a file already exists at the path, such as a socket left by an earlier run.
  std::filesystem::remove(listenPath);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return fail("the relay cannot listen at " + listenPath.string());
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<SocketRelay>(new SocketRelay(std::move(listenPath), std::move(upstream), fd, wake));
}

SocketRelay::SocketRelay(std::filesystem::path listenPath, std::filesystem::path upstream, int listenFd, int wakeFd)
    : listenPath_(std::move(listenPath)), upstream_(std::move(upstream)), listenFd_(listenFd), wakeFd_(wakeFd) {
  thread_ = std::thread([this] { run(); });
}

SocketRelay::~SocketRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Ends the poll at once; otherwise the thread might notice the flag only when its one-second
  // timeout runs out.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The thread uses the pairs and descriptors without a lock, so they may be closed only after it
  // has ended.
  thread_.join();
  for (auto& pair : pairs_) {
    ::close(pair.down);
    ::close(pair.up);
  }
  ::close(listenFd_);
  ::close(wakeFd_);
  std::error_code ignored;
  std::filesystem::remove(listenPath_, ignored);
}

void SocketRelay::holdAnswersAfter(std::string method) {
  std::lock_guard lock(mu_);
  holdMethod_ = std::move(method);
}

bool SocketRelay::waitHeldAnswer(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The count never goes down, so an answer held before this call satisfies it immediately.
  return changed_.wait_for(lock, timeout, [this] { return heldAnswers_ > 0; });
}

void SocketRelay::run() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Rebuilt each round because pairs come and go. Pair k sits at indexes 2 + 2k (down) and 3 +
    // 2k (up).
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& pair : pairs_) {
      fds.push_back({pair.down, POLLIN, 0});
      fds.push_back({pair.up, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    // Must precede the loop below: adding a pair can move the vector's storage and would leave a
    // reference into it dangling.
    if (fds[1].revents != 0) accept();
    // Pairs accepted just now come after the polled ones and wait for the next round.
    std::vector<bool> open(pairs_.size(), true);
    for (std::size_t i = 0; i + 2 < fds.size(); i += 2) {
      auto& pair = pairs_[i / 2];
      // Any event counts, hang-ups and errors included; the recv that follows reports the end.
      if (fds[i + 2].revents != 0 && !fromKeln(pair)) open[i / 2] = false;
      if (open[i / 2] && fds[i + 3].revents != 0 && !fromHelper(pair)) open[i / 2] = false;
    }
    // Backwards, so that erasing a pair does not shift the indexes still to be visited.
    for (std::size_t i = open.size(); i-- > 0;) {
      if (open[i]) continue;
      ::close(pairs_[i].down);
      ::close(pairs_[i].up);
      pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void SocketRelay::accept() {
  const int down = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (down < 0) return;
  const auto address = unixAddress(upstream_);
  const int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // No helper listening: Keln sees the connection end, as it would without the relay.
  if (pairs_.size() >= maxPairs || up < 0 || !address ||
      ::connect(up, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (up >= 0) ::close(up);
    ::close(down);
    return;
  }
  pairs_.push_back(Pair{down, up, {}, false});
}

bool SocketRelay::fromKeln(Pair& pair) {
  char chunk[16384];
  const ssize_t n = ::recv(pair.down, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pair.requestLine.append(chunk, static_cast<std::size_t>(n));
  // A request may arrive in pieces, so it is examined only once its newline is there; the rest
  // waits for the next chunk.
  for (auto end = pair.requestLine.find('\n'); end != std::string::npos; end = pair.requestLine.find('\n')) {
    if (holdsAfter(pair.requestLine.substr(0, end))) pair.holding = true;
    pair.requestLine.erase(0, end + 1);
  }
  if (pair.requestLine.size() > maxLine) return false;
  // Passed on after the scan, so holding is already set before the helper can see the end of the
  // request and answer it.
  return writeAll(pair.up, chunk, static_cast<std::size_t>(n));
}

bool SocketRelay::fromHelper(Pair& pair) {
  char chunk[16384];
  const ssize_t n = ::recv(pair.up, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  if (!pair.holding) return writeAll(pair.down, chunk, static_cast<std::size_t>(n));
  std::lock_guard lock(mu_);
  // Counts chunks received, not answers; the bytes are dropped and the connection stays open.
  ++heldAnswers_;
  changed_.notify_all();
  return true;
}

bool SocketRelay::holdsAfter(const std::string& line) {
  std::lock_guard lock(mu_);
  if (holdMethod_.empty()) return false;
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  const auto request = nlohmann::json::parse(line, nullptr, false);
  if (!request.is_object()) return false;
  const auto method = request.find("method");
  if (method == request.end() || !method->is_string() || method->get<std::string>() != holdMethod_) return false;
  // Disarms the name, so only the first matching request has its connection held.
  holdMethod_.clear();
  return true;
}

}  // namespace keln::tunnel::testing
