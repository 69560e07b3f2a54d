#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "core/base/context.h"

namespace keln {

// Monotonic time as every waiting part of the three programs sees it: the real clock, or one that
// moves only when told to in tests and simulations, so that tickers, delays and deadlines are
// driven without waiting.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Drops its alarm when destroyed. An alarm already ringing on another thread finishes.
  class Alarm {
   public:
    Alarm() = default;
    explicit Alarm(std::function<void()> drop) : drop_(std::move(drop)) {}
    Alarm(Alarm&& other) noexcept : drop_(std::exchange(other.drop_, nullptr)) {}
    Alarm& operator=(Alarm&& other) noexcept;
    ~Alarm();

   private:
    std::function<void()> drop_;
  };

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps until `deadline`; false as soon as `scope` ends, even when the deadline has passed.
  virtual bool sleepUntil(const Context& scope, TimePoint deadline) const = 0;
  // Calls `ring` once, on a thread of the clock's, when the clock reaches `when` (at once when it
  // has), unless the alarm is dropped before. `ring` must not block.
  [[nodiscard]] virtual Alarm alarmAt(TimePoint when, std::function<void()> ring) const = 0;

  static const Clock& real();
};

// The next tick after `now` on the grid of `interval`s through `last`: ticks missed while the
// caller was busy are skipped, not delivered late in a burst.
Clock::TimePoint nextTick(Clock::TimePoint last, Clock::Duration interval, Clock::TimePoint now);

}  // namespace keln
