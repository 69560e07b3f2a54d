#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/alarm_board.h"
#include "core/base/clock.h"
#include "tests/support/eventually.h"

namespace keln::testing {

// A clock that moves only when the test advances it. Sleepers wake when it reaches their
// deadline or their scope ends, so tickers and delays run without waiting and in a known order.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  bool sleepUntil(const Context& scope, TimePoint deadline) const override;
  // Alarms ring on the thread that advances the clock past them.
  Alarm alarmAt(TimePoint when, std::function<void()> ring) const override;

  void advance(Duration step);
  // Waits, in real time and bounded, until `count` sleeps have begun since the start.
  bool waitForSleeps(std::size_t count, std::chrono::milliseconds limit = patience) const;
  // Waits, in real time and bounded, until a sleep until `deadline` has begun.
  bool waitForSleepUntil(TimePoint deadline, std::chrono::milliseconds limit = patience) const;
  // Waits, in real time and bounded, for a sleep until a time later than `after` (and not
  // forever); its deadline, or nothing. For limits that start when the code under test gets to
  // them, at a moment the test knows only roughly.
  std::optional<TimePoint> waitForSleepAfter(TimePoint after, std::chrono::milliseconds limit = patience) const;
  // The deadlines of every sleep so far, oldest first.
  std::vector<TimePoint> deadlines() const;
  // The time the clock started at, for reading deadlines.
  static TimePoint start();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_ = start();
  mutable std::vector<TimePoint> deadlines_;
  mutable AlarmBoard alarms_;
};

}  // namespace keln::testing
