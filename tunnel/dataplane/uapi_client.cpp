/*
 * Exchanges one request and one answer with a WireGuard device over a Unix stream socket. set and
 * get both pass through exchange, which opens a new connection each time and collects lines up to
 * the closing errno line. Nothing but the path and the time limit lasts between calls.
 */
#include "tunnel/dataplane/uapi_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/protocol/line_channel.h"

namespace keln::tunnel {
namespace {

constexpr std::size_t maxAnswerLine = 4096;

Result<int> connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return fail("the device socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    return fail("cannot reach the WireGuard device: " + std::string(std::strerror(error)));
  }
  return fd;
}

}  // namespace

Result<std::string> UapiClient::exchange(std::string_view request) const {
  auto fd = connectTo(socketPath_);
  if (!fd) return errorOf(fd);
  // The channel closes the descriptor when it goes out of scope, on every return below.
  LineChannel channel(*fd, maxAnswerLine);
  // The request ends in an empty line already; writeLine adds nothing the device minds.
  std::string body(request);
  if (body.ends_with('\n')) body.pop_back();
  auto sent = channel.writeLine(body, timeout_);
  // The body of a set request can hold private keys, so it is cleared before the result is looked
  // at.
  explicit_bzero(body.data(), body.size());
  if (!sent) return errorOf(sent);
  // One deadline for the whole answer: many slow lines cannot each start a new wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string answer;
  std::string line;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the difference is negative, which readLine would take as no limit at all;
    // zero makes it time out instead.
    auto outcome = channel.readLine(line, std::max(left, std::chrono::milliseconds(0)));
    if (!outcome) return errorOf(outcome);
    if (*outcome != LineChannel::ReadOutcome::Line) return fail("the WireGuard device did not answer");
    if (line.empty()) return fail("the WireGuard device answered without errno");
    if (line.starts_with("errno=")) {
      if (line != "errno=0") return fail("the WireGuard device refused the request (" + line + ")");
      return answer;
    }
    answer += line;
    answer += '\n';
  }
}

Status UapiClient::set(std::string_view request) const {
  auto answer = exchange(request);
  if (!answer) return errorOf(answer);
  return {};
}

Result<std::string> UapiClient::get() const { return exchange("get=1\n\n"); }

bool UapiClient::reachable() const {
  auto fd = connectTo(socketPath_);
  if (!fd) return false;
  close(*fd);
  return true;
}

}  // namespace keln::tunnel
