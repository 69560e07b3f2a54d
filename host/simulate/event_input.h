#pragma once

#include <functional>
#include <string>
#include <thread>

#include "host/runtime/main_queue.h"
#include "host/unique_fd.h"

namespace keln::host {

// Reads lines from a descriptor on a thread of its own and hands each to `line` as a job on the
// main queue, then `ended` once the input ends. Lines longer than maxLineBytes are skipped. The
// object outlives the running of the queue's jobs.
class EventInput {
 public:
  static constexpr std::size_t maxLineBytes = 4096;

  EventInput(int fd, Poster poster, std::function<void(std::string)> line, std::function<void()> ended);
  // Stops reading, whether or not the input has ended.
  ~EventInput();
  EventInput(const EventInput&) = delete;
  EventInput& operator=(const EventInput&) = delete;

 private:
  void read();

  int fd_;
  Poster poster_;
  std::function<void(std::string)> line_;
  std::function<void()> ended_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::jthread thread_;
};

}  // namespace keln::host
