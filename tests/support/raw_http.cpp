/*
 * Sends raw bytes over an IPv4 TCP socket and parses the HTTP/1 responses that come back.
 * Everything received goes through receiveMore() into one buffer, received_; the readers built on
 * it work with positions in that buffer and ask for more when a line or a body is incomplete.
 * readResponse() erases only what it consumed, so a pipelined response waits there for the next
 * call. send(), readResponse() and waitClosed() turn their timeout into one deadline that all
 * their steps share.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

namespace keln::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Milliseconds left until the deadline, for poll().
int remainingMs(Clock::time_point deadline) {
  // Rounds up, so 0.4 ms left becomes 1 and poll() is not called in a busy loop with a timeout of
  // zero just before the deadline. Once it has passed the result is 0, and poll() still reports
  // what is ready at that moment.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Ignores case and looks for a substring, so "gzip, Chunked" matches as well.
bool containsChunked(std::string_view value) {
  std::string lower(value);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("chunked") != std::string::npos;
}

// "HTTP/1.1 200 OK" and the field lines, up to the empty line.
Result<RawResponse> parseHead(std::string_view head) {
  RawResponse response;
  auto lineEnd = head.find("\r\n");
  const auto statusLine = head.substr(0, lineEnd);
  // The shortest line accepted has 12 characters: in "HTTP/1.1 200" the space is at index 8 and
  // the code at 9 to 11.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
    return fail("bad status line: " + std::string(statusLine));
  }
  const auto code = statusLine.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), response.status).ec != std::errc()) {
    return fail("bad status code: " + std::string(statusLine));
  }
  response.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : "");
  // The head comes without its closing empty line, so the last field has no CRLF. find() then
  // gives npos, substr() takes the rest of the head, and the loop ends after that field.
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    const auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const auto line = head.substr(start, lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("bad header line: " + std::string(line));
    response.headers.add(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return response;
}

}  // namespace

Result<RawConnection> RawConnection::connect(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("no port in " + std::string(address));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  const std::string host(address.substr(0, colon));
  if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) return fail("not an IPv4 address: " + host);
  std::uint16_t port = 0;
  const auto portText = address.substr(colon + 1);
  if (std::from_chars(portText.data(), portText.data() + portText.size(), port).ec != std::errc()) {
    return fail("bad port in " + std::string(address));
  }
  peer.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket"));
  // Owns the descriptor from here on, so the failed connect below closes it on return.
  RawConnection connection(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return fail(systemError("connect " + std::string(address)));
  }
  return connection;
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs to
// this object.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)), peerClosed_(other.peerClosed_) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    received_ = std::move(other.received_);
    peerClosed_ = other.peerClosed_;
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Status RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
    const int polled = ::poll(&ready, 1, remainingMs(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail(systemError("poll"));
    if (polled == 0) return fail("send timed out");
    // MSG_DONTWAIT keeps a nearly full socket buffer from blocking past the deadline; the call may
    // take only part of the bytes, and the loop sends the rest. MSG_NOSIGNAL makes a closed peer
    // an EPIPE error instead of a SIGPIPE, which by default ends the process.
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent < 0) return fail(systemError("send"));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void RawConnection::closeWrite() { ::shutdown(fd_, SHUT_WR); }

namespace {

// An IPv4 socket address as /proc/net/tcp writes it: "0100007F:1F90".
std::string procAddress(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return text;
}

// The bytes the kernel holds for the socket from `local` to `remote` until its owner reads them;
// nothing when no such socket is listed.
std::optional<unsigned long> unreadBytes(const std::string& local, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char listedLocal[64], listedRemote[64];
    unsigned state = 0;
    unsigned long queued = 0, unread = 0;
    // %*d skips the row number without counting it, so a complete row yields 5 fields. The width
    // 63 leaves room for the terminating zero in each array.
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %lx:%lx", listedLocal, listedRemote, &state, &queued, &unread) !=
        5) {
      continue;
    }
    if (local == listedLocal && remote == listedRemote) return unread;
  }
  return std::nullopt;
}

}  // namespace

bool RawConnection::waitTaken(std::chrono::milliseconds timeout) const {
  sockaddr_in mine{}, server{};
  socklen_t size = sizeof mine;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return false;
  size = sizeof server;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&server), &size) != 0) return false;
  const auto serverSide = procAddress(server), clientSide = procAddress(mine);
  // Looks for the server's end of the connection, whose local address is this socket's peer, so
  // the server must run on the same machine. A row that is not found gives nullopt, which does not
  // equal 0, and polling goes on until the timeout.
  return eventually([&] { return unreadBytes(serverSide, clientSide) == 0ul; }, timeout);
}

// Succeeds as soon as some bytes arrive, perhaps fewer than the caller needs, so callers loop. End
// of input and a recv() error both set peerClosed_, after which every call fails at once; a
// timeout leaves it unset, so a later call may try again.
Status RawConnection::receiveMore(Deadline deadline) {
  if (peerClosed_) return fail("connection closed by peer");
  for (;;) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, remainingMs(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail(systemError("poll"));
    if (polled == 0) return fail("timed out waiting for the peer");
    char chunk[64 * 1024];
    const auto got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    // poll() can report a socket as ready with nothing to read, so EAGAIN goes back to waiting
    // instead of failing.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      peerClosed_ = true;
      return fail(got == 0 ? "connection closed by peer" : systemError("recv"));
    }
    received_.append(chunk, static_cast<std::size_t>(got));
    return {};
  }
}

// `bytes` is the total length the buffer must reach, counted from its start, not the number of new
// bytes.
Status RawConnection::receiveAtLeast(std::size_t bytes, Deadline deadline) {
  while (received_.size() < bytes) {
    if (auto status = receiveMore(deadline); !status) return status;
  }
  return {};
}

Result<std::size_t> RawConnection::lineEnd(std::size_t from, Deadline deadline) {
  for (;;) {
    // Searches from `from` again after each read, so a CRLF split between two reads is still
    // found.
    if (const auto end = received_.find("\r\n", from); end != std::string::npos) return end;
    if (auto status = receiveMore(deadline); !status) return std::unexpected(status.error());
  }
}

// Decodes chunks starting at `from`; returns the position after the trailer's empty line.
Result<std::size_t> RawConnection::readChunkedBody(std::size_t from, std::string& body, Deadline deadline) {
  // For "5\r\nhello\r\n0\r\n\r\n" with `from` 0, the size line ends at 1 and the data starts at 3,
  // so 3 + 5 + 2 = 10 bytes are needed and the next chunk starts at 10. Its size 0 ends the loop
  // with `from` at 13, where an empty line follows, and the result is 15.
  for (;;) {
    const auto sizeEnd = lineEnd(from, deadline);
    if (!sizeEnd) return sizeEnd;
    std::size_t size = 0;
    // This view must not be used after the next receive, because appending to received_ may move
    // its storage.
    const auto sizeText = std::string_view(received_).substr(from, *sizeEnd - from);
    // Parsing stops at the first character that is not a hex digit, so a size line with an
    // extension, such as "5;a=b", gives 5.
    if (std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16).ec != std::errc()) {
      return fail("bad chunk size: " + std::string(sizeText));
    }
    from = *sizeEnd + 2;
    if (size == 0) break;
    if (auto status = receiveAtLeast(from + size + 2, deadline); !status) return std::unexpected(status.error());
    body.append(received_, from, size);
    if (received_.compare(from + size, 2, "\r\n") != 0) return fail("chunk not followed by CRLF");
    from += size + 2;
  }
  for (;;) {  // trailer fields, up to an empty line
    const auto end = lineEnd(from, deadline);
    if (!end) return end;
    const bool empty = *end == from;
    from = *end + 2;
    if (empty) return from;
  }
}

Result<RawResponse> RawConnection::readResponse(bool headRequest, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t headEnd = 0;
  while ((headEnd = received_.find("\r\n\r\n")) == std::string::npos) {
    if (auto status = receiveMore(deadline); !status) return std::unexpected(status.error());
  }
  auto response = parseHead(std::string_view(received_).substr(0, headEnd));
  if (!response) return response;
  std::size_t end = headEnd + 4;
  // These responses end with their head whatever their fields say. The answer to a HEAD request
  // may carry a Content-Length, and waiting for that many bytes would only run into the timeout.
  const bool noBody = headRequest || response->status < 200 || response->status == 204 || response->status == 304;
  if (noBody) {
    // nothing follows the head
  } else if (containsChunked(response->headers.get("Transfer-Encoding").value_or(""))) {
    // Chunked framing is tested before Content-Length and wins when both are present.
    auto bodyEnd = readChunkedBody(end, response->body, deadline);
    if (!bodyEnd) return std::unexpected(bodyEnd.error());
    end = *bodyEnd;
  } else if (const auto length = response->headers.get("Content-Length")) {
    std::size_t size = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc()) {
      return fail("bad Content-Length: " + std::string(*length));
    }
    received_.reserve(end + size);
    if (auto status = receiveAtLeast(end + size, deadline); !status) return std::unexpected(status.error());
    response->body = received_.substr(end, size);
    end += size;
  } else {
    // Without a length the body runs until the peer closes. receiveMore() reports that close as a
    // failure too, so a failure is passed on only while peerClosed_ is still unset, as after a
    // timeout.
    while (!peerClosed_) {
      if (auto status = receiveMore(deadline); !status && !peerClosed_) return std::unexpected(status.error());
    }
    response->body = received_.substr(end);
    end = received_.size();
  }
  // Reached only on success; a failed read leaves the bytes received so far in the buffer.
  received_.erase(0, end);
  return response;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!peerClosed_ && Clock::now() < deadline) {
    (void)receiveMore(deadline);
  }
  return peerClosed_;
}

// Uses a new connection that closes on return, so bytes behind the first response are dropped.
Result<RawResponse> exchange(std::string_view address, std::string_view requestBytes) {
  auto connection = RawConnection::connect(address);
  if (!connection) return std::unexpected(connection.error());
  if (auto sent = connection->send(requestBytes); !sent) return std::unexpected(sent.error());
  // Generous: an action on a loaded machine under the sanitizers may take seconds, and the
  // limit only decides when a test that would fail anyway gives up.
  return connection->readResponse(requestBytes.starts_with("HEAD "), patience);
}

}  // namespace keln::testing
