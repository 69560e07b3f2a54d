#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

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

  enum class ReadOutcome { Line, TimedOut, Closed, TooLong };
  // Waits at most `timeout` (negative: no limit) for a whole line, without its line feed.
  Result<ReadOutcome> readLine(std::string& line, std::chrono::milliseconds timeout);

  int fd() const { return fd_; }

 private:
  int fd_;
  std::size_t maxLine_;
  std::string buffer_;  // bytes read after the last line taken
};

}  // namespace keln::tunnel
