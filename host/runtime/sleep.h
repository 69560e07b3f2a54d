#pragma once

#include <coroutine>

#include "host/runtime/main_queue.h"

namespace keln::host {

// `co_await sleepFor(queue, duration)`: the task continues as a job on the queue once the
// duration has passed on the queue's monotonic clock.
class Sleep {
 public:
  Sleep(MainQueue& queue, Clock::Duration duration) : queue_(queue), duration_(duration) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> sleeping) const {
    queue_.postAfter(duration_, [sleeping] { sleeping.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  MainQueue& queue_;
  Clock::Duration duration_;
};

inline Sleep sleepFor(MainQueue& queue, Clock::Duration duration) { return Sleep(queue, duration); }

}  // namespace keln::host
