#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace keln::testing {

// A clock that moves only when the test advances it. Sleepers wake when it reaches their
// deadline or their scope ends, so tickers and delays run without waiting and in a known order.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  bool sleepUntil(const Context& scope, TimePoint deadline) const override;

  void advance(Duration step);
  // Waits, in real time and bounded, until `count` sleeps have begun since the start.
  bool waitForSleeps(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The deadlines of every sleep so far, oldest first.
  std::vector<TimePoint> deadlines() const;
  // The time the clock started at, for reading deadlines.
  static TimePoint start();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_ = start();
  mutable std::vector<TimePoint> deadlines_;
};

}  // namespace keln::testing
