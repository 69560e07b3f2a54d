#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/base/alarm_board.h"
#include "host/runtime/clock.h"

namespace keln::host {

class MainQueue;

// A clock that moves only when told to, so that waits of seconds run in microseconds and in a
// fixed order. Both of its times advance together. Sleepers on other threads wake, and alarms
// ring on the advancing thread, once it passes their time.
class VirtualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z
  static constexpr std::chrono::seconds defaultWallStart{1704067200};

  explicit VirtualClock(WallTime wallStart = WallTime(defaultWallStart));

  Instant now() const override;
  WallTime wallNow() const override;
  bool sleepUntil(const Context& scope, TimePoint deadline) const override;
  Alarm alarmAt(TimePoint when, std::function<void()> ring) const override;

  // Moves the time forward; running whatever came due is the caller's business (see runFor).
  void advance(Duration by);

 private:
  // Far enough from the epoch that "the distant past" stays representable below it.
  static constexpr Instant start_ = Instant(std::chrono::hours(24 * 365));
  WallTime wallStart_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Duration elapsed_{0};
  mutable AlarmBoard alarms_;
};

// Runs the queue's ready work until nothing more is ready; time does not move.
void runUntilIdle(MainQueue& queue);

// Lets `span` of virtual time pass: runs ready work, then moves to each timer's deadline in turn
// and runs what came due, and ends with the clock `span` later than it started.
void runFor(MainQueue& queue, VirtualClock& clock, Clock::Duration span);

}  // namespace keln::host
