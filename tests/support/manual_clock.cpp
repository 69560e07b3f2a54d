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
  std::unique_lock lock(mu_);
  if (when <= now_) {
    lock.unlock();
    ring();
    return {};
  }
  const auto key = std::pair(when, ++nextAlarm_);
  alarms_.emplace(key, std::move(ring));
  return Alarm([this, key] {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard guard(mu_);
    if (auto it = alarms_.find(key); it != alarms_.end()) {
      dropped = std::move(it->second);
      alarms_.erase(it);
    }
  });
}

void ManualClock::advance(Duration step) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    now_ += step;
    while (!alarms_.empty() && alarms_.begin()->first.first <= now_) {
      due.push_back(std::move(alarms_.begin()->second));
      alarms_.erase(alarms_.begin());
    }
    changed_.notify_all();
  }
  for (auto& ring : due) ring();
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
