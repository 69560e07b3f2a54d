/*
 * Plays the test's end of a Unix stream socket: one listener lives as long as the object and at
 * most one accepted peer is held at a time. accept() drops the previous peer and its buffered
 * bytes before it waits, then takes the new peer's first line as JSON. Input flows through
 * receive() into one shared buffer from which readLine() cuts lines. waitInputEnd() only fills
 * that buffer, so lines that came before the end can still be read after it.
 */
#include "tests/host/support/standin_link.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keln::testing {

StandinLink::StandinLink() {
  std::string pattern = (std::filesystem::temp_directory_path() / "keln-standin-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so the pattern has to be a writable string. The folder
  // must be set before socketPath() is used for the address below.
  folder_ = ::mkdtemp(pattern.data());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
    ::close(listener_);
    // accept() and the destructor take -1 to mean that there is no listener.
    listener_ = -1;
  }
}

StandinLink::~StandinLink() {
  hangUp();
  if (listener_ >= 0) ::close(listener_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

keln::Result<nlohmann::json> StandinLink::accept(std::chrono::milliseconds timeout) {
  if (listener_ < 0) return fail("no socket to listen on");
  // A new stand-in: whatever the last one left is gone with it.
  hangUp();
  received_.clear();
  ended_ = false;
  pollfd ready{listener_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return fail("the stand-in core did not connect");
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection_ < 0) return fail("accept failed");
  // The full timeout starts again here, so accept() can take about twice the time it was given.
  auto hello = readLine(timeout);
  if (!hello) return fail("the stand-in core said nothing");
  auto decoded = nlohmann::json::parse(*hello, nullptr, false);
  if (decoded.is_discarded()) return fail("the stand-in core said " + *hello);
  return decoded;
}

bool StandinLink::send(std::string_view bytes) {
  while (connection_ >= 0 && !bytes.empty()) {
    // One call may take only part of the bytes: if 4 of 10 go out, the loop continues with the
    // other 6. MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that
    // would end the test process.
    const auto sent = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return connection_ >= 0;
}

std::optional<std::string> StandinLink::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the socket is touched: "a\nb" yields "a" and keeps "b"
    // until its line feed arrives.
    if (const auto end = received_.find('\n'); end != std::string::npos) {
      auto line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receive(left)) return std::nullopt;
  }
}

bool StandinLink::waitInputEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // receive() also returns false when it has just met the end, so ended_ is looked at again
    // before this counts as a timeout.
    if (left.count() <= 0 || (!receive(left) && !ended_)) return false;
  }
  return true;
}

void StandinLink::hangUp() {
  if (connection_ >= 0) ::close(connection_);
  connection_ = -1;
}

bool StandinLink::receive(std::chrono::milliseconds timeout) {
  if (connection_ < 0 || ended_) return false;
  pollfd ready{connection_, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
  if (polled <= 0) return false;
  char buffer[65536];
  const auto got = ::recv(connection_, buffer, sizeof buffer, 0);
  if (got <= 0) {
    // A closed peer and a read error both count as the end, and it stays so until accept() resets
    // it.
    ended_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

}  // namespace keln::testing
