#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/http/types.h"
#include "tests/support/eventually.h"

namespace keln::testing {

struct RawResponse {
  int status = 0;
  std::string reason;
  keln::http::Headers headers;
  std::string body;
};

// A blocking TCP client to "127.0.0.1:PORT" that sends bytes exactly as given, so tests can
// speak malformed, pipelined or half-finished HTTP to a server.
class RawConnection {
 public:
  static keln::Result<RawConnection> connect(std::string_view address);

  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  keln::Status send(std::string_view bytes, std::chrono::milliseconds timeout = patience);
  // Waits until the server has read every byte sent so far: whatever it does on reading them comes
  // before anything it is asked to do afterwards.
  bool waitTaken(std::chrono::milliseconds timeout = patience) const;
  // Reads one response: Content-Length, chunked, or until the peer closes; a HEAD flag skips the
  // body. Bytes after it stay buffered for the next call.
  keln::Result<RawResponse> readResponse(bool headRequest = false, std::chrono::milliseconds timeout = patience);
  // True if the peer closed (EOF or reset) within the timeout; bytes that arrive meanwhile are kept.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Stops sending (a half-close); the peer sees end of input.
  void closeWrite();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  using Deadline = std::chrono::steady_clock::time_point;
  // Appends what arrives before the deadline to `received_`.
  keln::Status receiveMore(Deadline deadline);
  keln::Status receiveAtLeast(std::size_t bytes, Deadline deadline);
  // The end of the line starting at `from` (the position of its CRLF).
  keln::Result<std::size_t> lineEnd(std::size_t from, Deadline deadline);
  keln::Result<std::size_t> readChunkedBody(std::size_t from, std::string& body, Deadline deadline);

  int fd_ = -1;
  std::string received_;  // bytes read and not yet returned
  bool peerClosed_ = false;
};

// Connects, sends one request, reads one response (without a body when the request is HEAD).
keln::Result<RawResponse> exchange(std::string_view address, std::string_view requestBytes);

}  // namespace keln::testing
