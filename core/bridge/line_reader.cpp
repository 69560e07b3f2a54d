/*
 * Cuts lines out of a byte stream held in one reusable buffer, whose unread part lies between
 * start_ and end_. next looks for an LF there and asks fill for more input when it finds none.
 * fill waits on the input and on a pipe that stop writes to; that byte is never read, so it ends
 * later waits as well. Once failed_ is set, next returns nothing again.
 */
#include "core/bridge/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace keln::bridge {

LineReader::LineReader(int fd, std::size_t maxBytes)
    : fd_(fd), maxBytes_(maxBytes), buffer_(std::min(initialBytes, maxBytes)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LineReader::~LineReader() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void LineReader::stop() {
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  }
}

bool LineReader::fill() {
  // Moving the unread rest to the front reclaims the space of lines already returned, so the
  // buffer grows only for the length of the current line.
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // next found no LF before calling, so a full buffer is one unfinished line. It doubles from 4096
  // to 8192 and on, up to maxBytes_.
  if (end_ == buffer_.size()) {
    if (buffer_.size() >= maxBytes_) return false;  // the line is too long
    buffer_.resize(std::min(buffer_.size() * 2, maxBytes_));
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop is looked at before the input, so it wins when both are ready. Without a pipe the
    // second entry is not polled and its revents stays 0.
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) {
      atEnd_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
    }
    return true;
  }
}

std::optional<std::string> LineReader::next() {
  if (failed_) return std::nullopt;
  for (;;) {
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    const auto stop = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    if (const auto newline = std::find(begin, stop, '\n'); newline != stop) {
      std::string line(begin, newline);
      start_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (atEnd_) {
      failed_ = true;
      // Input that ends in an LF leaves nothing over, so no extra empty line is returned.
      if (start_ == end_) return std::nullopt;
      std::string line(begin, stop);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!fill()) {
      failed_ = true;
      return std::nullopt;
    }
  }
}

}  // namespace keln::bridge
