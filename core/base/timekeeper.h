#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/thread.h"

namespace keln {

// Calls `due` on a thread of its own once the clock reaches the earliest deadline it was given,
// and sleeps without waking while it has none. Made for owners of many deadlines that mostly move
// later: a later deadline costs nothing, only an earlier one wakes the thread. After `due` the
// owner gives the earliest deadline it still has.
class Timekeeper {
 public:
  Timekeeper(const Clock& clock, std::function<void()> due);
  // Stops the thread; `due` is not called after this returns.
  ~Timekeeper();
  Timekeeper(const Timekeeper&) = delete;
  Timekeeper& operator=(const Timekeeper&) = delete;

  // From any thread: `due` runs once the clock reaches `deadline`, or sooner.
  void wakeAt(Clock::TimePoint deadline);

  const Clock& clock() const { return clock_; }

 private:
  void run();
  std::pair<Clock::TimePoint, Context> nextSleep();

  const Clock& clock_;
  const std::function<void()> due_;
  const Context lifetime_ = Context::background().withCancel();
  std::mutex mu_;
  Clock::TimePoint next_ = Clock::TimePoint::max();
  Context sleep_ = lifetime_.withCancel();  // the running sleep's scope: ended to wake it sooner
  Thread thread_;
};

}  // namespace keln
