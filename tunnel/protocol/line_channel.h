#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln::tunnel {

// Lines over a connected stream socket, each read bounded in length and in time. Owns the socket.
class LineChannel {
 public:
  LineChannel(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}
  LineChannel(LineChannel&& other) noexcept;
  LineChannel& operator=(LineChannel&&) = delete;
  ~LineChannel();

  // Writes `line` and a line feed, all of it within `timeout`.
  Status writeLine(std::string_view line, std::chrono::milliseconds timeout);

  enum class ReadOutcome { Line, TimedOut, Closed, TooLong, Woken };
  // Waits at most `timeout` (negative: no limit) for a whole line, without its line feed. A
  // non-negative `lineTimeout` also bounds a line from its first byte to its end, across calls;
  // the wait ends early (Woken) when `wakeFd` becomes readable.
  Result<ReadOutcome> readLine(std::string& line, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds lineTimeout = std::chrono::milliseconds(-1), int wakeFd = -1);
  // Part of a line has come and its end has not.
  bool holdsPartialLine() const { return !buffer_.empty(); }

  int fd() const { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  int fd_;
  std::size_t maxLine_;
  std::string buffer_;                            // bytes read after the last line taken
  std::optional<Clock::time_point> lineStarted_;  // when the first of them came
};

}  // namespace keln::tunnel
