#pragma once

#include <chrono>

#include "core/base/clock.h"

namespace keln::host {

// The core's monotonic clock, which paces the host's queue and its waits, with the wall clock
// for the dates the host reports.
class Clock : public keln::Clock {
 public:
  using Instant = TimePoint;
  using WallTime = std::chrono::system_clock::time_point;

  virtual WallTime wallNow() const = 0;
};

class RealClock final : public Clock {
 public:
  Instant now() const override { return keln::Clock::real().now(); }
  bool sleepUntil(const Context& scope, TimePoint deadline) const override {
    return keln::Clock::real().sleepUntil(scope, deadline);
  }
  Alarm alarmAt(TimePoint when, std::function<void()> ring) const override {
    return keln::Clock::real().alarmAt(when, std::move(ring));
  }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace keln::host
