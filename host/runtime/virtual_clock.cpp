/*
 * Both times derive from one elapsed offset guarded by a mutex. Advancing changes that offset,
 * wakes blocked sleepers and then rings due alarms, while runFor alternates such steps with
 * draining the queue.
 */
#include "host/runtime/virtual_clock.h"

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
  // The callback takes mu_ before notifying, so a cancellation cannot slip between the predicate's
  // check and the wait and be lost.
  const auto woken = scope.onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return scope.done() || start_ + elapsed_ >= deadline; });
  return !scope.done();
}

Clock::Alarm VirtualClock::alarmAt(TimePoint when, std::function<void()> ring) const {
  auto alarm = alarms_.add(when, std::move(ring));
  // An alarm set for a time already reached rings here instead of waiting for the next advance.
  alarms_.ringDue(now());
  return alarm;
}

void VirtualClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  {
    std::lock_guard lock(mu_);
    elapsed_ += by;
  }
  changed_.notify_all();
  // mu_ is released by now, since now() locks it again.
  alarms_.ringDue(now());
}

void runUntilIdle(MainQueue& queue) {
  while (queue.hasReady()) queue.runReady();
}

void runFor(MainQueue& queue, VirtualClock& clock, Clock::Duration span) {
  const auto end = clock.now() + span;
  runUntilIdle(queue);
  // The deadline is read afresh each round because jobs may add timers. With a span of 10 s and
  // timers at 3 s and 12 s, the clock moves 3 s, then 7 s, and the later timer stays pending.
  for (auto deadline = queue.nextDeadline(); deadline && *deadline <= end; deadline = queue.nextDeadline()) {
    clock.advance(*deadline - clock.now());
    runUntilIdle(queue);
  }
  clock.advance(end - clock.now());
  runUntilIdle(queue);
}

}  // namespace keln::host
