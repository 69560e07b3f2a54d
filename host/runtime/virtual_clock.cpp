#include "host/runtime/virtual_clock.h"

#include <vector>

#include "host/runtime/main_queue.h"

namespace keln::host {

VirtualClock::VirtualClock(WallTime wallStart) : wallStart_(wallStart) {}

Clock::Instant VirtualClock::now() const {
  std::lock_guard lock(mu_);
  return start_ + elapsed_;
}

Clock::WallTime VirtualClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

bool VirtualClock::sleepUntil(const Context& scope, TimePoint deadline) const {
  const auto woken = scope.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return scope.done() || start_ + elapsed_ >= deadline; });
  return !scope.done();
}

Clock::Alarm VirtualClock::alarmAt(TimePoint when, std::function<void()> ring) const {
  std::unique_lock lock(mu_);
  if (when <= start_ + elapsed_) {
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

void VirtualClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    elapsed_ += by;
    while (!alarms_.empty() && alarms_.begin()->first.first <= start_ + elapsed_) {
      due.push_back(std::move(alarms_.begin()->second));
      alarms_.erase(alarms_.begin());
    }
  }
  changed_.notify_all();
  for (auto& ring : due) ring();
}

void runUntilIdle(MainQueue& queue) {
  while (queue.hasReady()) queue.runReady();
}

void runFor(MainQueue& queue, VirtualClock& clock, Clock::Duration span) {
  const auto end = clock.now() + span;
  runUntilIdle(queue);
  for (auto deadline = queue.nextDeadline(); deadline && *deadline <= end; deadline = queue.nextDeadline()) {
    clock.advance(*deadline - clock.now());
    runUntilIdle(queue);
  }
  clock.advance(end - clock.now());
  runUntilIdle(queue);
}

}  // namespace keln::host
