/*
 * Keeps simulated time under one mutex and signals one condition variable when time moves, a sleep
 * begins or a sleeper's scope ends. A sleeper records its deadline before it blocks, so a test can
 * first wait for that sleep and then advance the clock past it. Alarms sit on a separate board,
 * which is rung without the mutex held.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>

namespace keln::testing {

Clock::TimePoint ManualClock::start() { return TimePoint(std::chrono::hours(1)); }

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleepUntil(const Context& scope, TimePoint deadline) const {
  const auto woken = scope.onDone([this] {
    // Taking the mutex first keeps this wake-up from falling between the sleeper's check of its
    // condition and its wait.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  deadlines_.push_back(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return scope.done() || now_ >= deadline; });
  return !scope.done();
}

Clock::Alarm ManualClock::alarmAt(TimePoint when, std::function<void()> ring) const {
  auto alarm = alarms_.add(when, std::move(ring));
  // Rings at once when `when` has already been reached, without waiting for another advance.
  alarms_.ringDue(now());
  return alarm;
}

void ManualClock::advance(Duration step) {
  {
    std::lock_guard lock(mu_);
    now_ += step;
    changed_.notify_all();
  }
  // Comes after the block above because now() locks the same mutex, which is not recursive.
  alarms_.ringDue(now());
}

bool ManualClock::waitForSleeps(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return deadlines_.size() >= count; });
}

bool ManualClock::waitForSleepUntil(TimePoint deadline, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return std::ranges::find(deadlines_, deadline) != deadlines_.end(); });
}

std::optional<Clock::TimePoint> ManualClock::waitForSleepAfter(TimePoint after, std::chrono::milliseconds limit) const {
  const auto fits = [after](TimePoint deadline) { return deadline > after && deadline != TimePoint::max(); };
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return std::ranges::any_of(deadlines_, fits); })) return std::nullopt;
  return *std::ranges::find_if(deadlines_, fits);
}

std::vector<Clock::TimePoint> ManualClock::deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_;
}

}  // namespace keln::testing
