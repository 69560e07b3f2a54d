#include "host/runtime/virtual_clock.h"

#include "host/runtime/main_queue.h"

namespace keln::host {

VirtualClock::VirtualClock(WallTime wallStart) : wallStart_(wallStart) {}

Clock::Instant VirtualClock::now() const { return start_ + Duration(elapsed_.load()); }

Clock::WallTime VirtualClock::wallNow() const {
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(Duration(elapsed_.load()));
}

void VirtualClock::advance(Duration by) {
  if (by > Duration::zero()) elapsed_ += by.count();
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
