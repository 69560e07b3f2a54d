/*
 * Sends and receives newline-ended text on a stream socket within time limits, and closes the
 * socket at the end. Received bytes gather in a buffer from which readLine hands out one line per
 * call, keeping the rest for the next. The buffer and the time its unfinished line began last
 * between calls, so a slow line is timed across them. Waiting is left to poll; send and recv never
 * block.
 */
#include "tunnel/protocol/line_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace keln::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(2); -1 without a deadline.
int remainingMilliseconds(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of timing out early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The -1 left behind keeps the other channel's destructor from closing the descriptor too.
LineChannel::LineChannel(LineChannel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      maxLine_(other.maxLine_),
      buffer_(std::move(other.buffer_)),
      lineStarted_(other.lineStarted_) {}

LineChannel::~LineChannel() {
  if (fd_ >= 0) close(fd_);
}

// The timeout covers the whole line. After a failure part of it may already be sent.
Status LineChannel::writeLine(std::string_view line, std::chrono::milliseconds timeout) {
  std::string data(line);
  data += '\n';
  const auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(std::string("writing to the socket: ") + std::strerror(errno));
    pollfd waiting{fd_, POLLOUT, 0};
    const int ready = poll(&waiting, 1, remainingMilliseconds(deadline));
    if (ready == 0) return fail("writing to the socket timed out");
    if (ready < 0 && errno != EINTR) return fail(std::string("waiting for the socket: ") + std::strerror(errno));
  }
  return {};
}

Result<LineChannel::ReadOutcome> LineChannel::readLine(std::string& line, std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds lineTimeout, int wakeFd) {
  std::optional<Clock::time_point> callDeadline;
  if (timeout.count() >= 0) callDeadline = Clock::now() + timeout;
  std::size_t scanned = 0;
  while (true) {
    if (const auto end = buffer_.find('\n', scanned); end != std::string::npos) {
      // With a limit of 4, "abcd" passes and "abcde" does not. The buffer stays untouched, so
      // further calls give TooLong again.
      if (end > maxLine_) return ReadOutcome::TooLong;
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      // The rest came with this line: the next one starts now.
      lineStarted_ = buffer_.empty() ? std::nullopt : std::optional(Clock::now());
      return ReadOutcome::Line;
    }
    // What was searched holds no newline; the next search starts at the new bytes.
    scanned = buffer_.size();
    if (buffer_.size() > maxLine_) return ReadOutcome::TooLong;
    auto deadline = callDeadline;
    if (lineStarted_ && lineTimeout.count() >= 0) {
      const auto lineDeadline = *lineStarted_ + lineTimeout;
      // The earlier deadline wins, and either one gives TimedOut.
      if (!deadline || lineDeadline < *deadline) deadline = lineDeadline;
    }
    std::array<pollfd, 2> waiting{pollfd{fd_, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    const int ready = poll(waiting.data(), wakeFd >= 0 ? 2 : 1, remainingMilliseconds(deadline));
    if (ready == 0) return ReadOutcome::TimedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("waiting for the socket: ") + std::strerror(errno));
    }
    // Checked before reading, so data that arrived meanwhile stays in the socket for the next
    // call.
    if (waiting[1].revents & POLLIN) return ReadOutcome::Woken;
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return ReadOutcome::Closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return ReadOutcome::Closed;
      return fail(std::string("reading the socket: ") + std::strerror(errno));
    }
    // Only the first bytes of a line start its clock; later pieces do not extend it.
    if (buffer_.empty()) lineStarted_ = Clock::now();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace keln::tunnel
