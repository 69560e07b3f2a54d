#pragma once

#include <chrono>

#include "core/base/context.h"

namespace keln {

// Monotonic time as the background loops see it: the real clock, or a manual one in tests, so
// that tickers and delays can be driven without waiting.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps until `deadline`; false as soon as `scope` ends, even when the deadline has passed.
  virtual bool sleepUntil(const Context& scope, TimePoint deadline) const = 0;

  static const Clock& real();
};

// The next tick after `now` on the grid of `interval`s through `last`: ticks missed while the
// caller was busy are skipped, not delivered late in a burst.
Clock::TimePoint nextTick(Clock::TimePoint last, Clock::Duration interval, Clock::TimePoint now);

}  // namespace keln
