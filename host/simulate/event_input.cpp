/*
 * A reader thread polls the input together with a wake pipe, cuts the bytes into lines and posts
 * each line to the queue, so the callbacks run as queue jobs. When the input ends or fails, a last
 * line without a newline is posted first and the end callback after it. Destruction writes to the
 * pipe and joins the thread.
 */
#include "host/simulate/event_input.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace keln::host {

EventInput::EventInput(int fd, Poster poster, std::function<void(std::string)> line, std::function<void()> ended)
    : fd_(fd), poster_(std::move(poster)), line_(std::move(line)), ended_(std::move(ended)) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
  }
  // Started last, because read() uses the pipe ends set above.
  thread_ = std::jthread([this] { read(); });
}

EventInput::~EventInput() {
  if (wakeWrite_) (void)::write(wakeWrite_.get(), "x", 1);
  thread_.join();
}

void EventInput::read() {
  std::string pending;
  bool skipping = false;  // inside a line that grew too long
  char chunk[1024];
  for (;;) {
    pollfd ready[2] = {{fd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(ready, wakeRead_ ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[1].revents != 0) return;  // stopped: nothing more is handed over
    const auto got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (const char c : std::string_view(chunk, static_cast<std::size_t>(got))) {
      if (c == '\n') {
        if (!skipping) poster_.post([this, text = std::move(pending)]() mutable { line_(std::move(text)); });
        // A moved-from string has unspecified contents, so it is cleared before the next line is
        // gathered.
        pending.clear();
        skipping = false;
      } else if (skipping) {
        continue;
      } else if (pending.size() == maxLineBytes) {
        // Byte 4097 of a line lands here: the 4096 gathered bytes are dropped and the rest is
        // ignored until a newline resets the flag. A line of exactly 4096 bytes still passes.
        skipping = true;
        pending.clear();
      } else {
        pending += c;
      }
    }
  }
  if (!pending.empty() && !skipping)
    poster_.post([this, text = std::move(pending)]() mutable { line_(std::move(text)); });
  poster_.post([this] { ended_(); });
}

}  // namespace keln::host
