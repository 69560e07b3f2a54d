#include "core/base/timekeeper.h"

namespace keln {

Timekeeper::Timekeeper(const Clock& clock, std::function<void()> due)
    : clock_(clock), due_(std::move(due)), thread_([this] { run(); }) {}

Timekeeper::~Timekeeper() {
  lifetime_.cancel();
  thread_.join();
}

void Timekeeper::wakeAt(Clock::TimePoint deadline) {
  std::lock_guard lock(mu_);
  if (deadline >= next_) return;
  next_ = deadline;
  sleep_.cancel();
}

std::pair<Clock::TimePoint, Context> Timekeeper::nextSleep() {
  std::lock_guard lock(mu_);
  sleep_ = lifetime_.withCancel();
  return {next_, sleep_};
}

void Timekeeper::run() {
  while (!lifetime_.done()) {
    const auto [until, scope] = nextSleep();
    // Woken early: an earlier deadline came, or the keeper stops.
    if (!clock_.sleepUntil(scope, until)) continue;
    {
      std::lock_guard lock(mu_);
      // A deadline given meanwhile is earlier than `until`, so it has passed as well.
      next_ = Clock::TimePoint::max();
    }
    due_();
  }
}

}  // namespace keln
