/*
 * Keeps callbacks ordered by due time and runs the due ones outside the lock. Cancel handles refer
 * to the shared data weakly, so they may outlive the board.
 */
#include "core/base/alarm_board.h"

#include <vector>

namespace keln {

Clock::Alarm AlarmBoard::add(Clock::TimePoint when, std::function<void()> ring) {
  std::lock_guard lock(alarms_->mu);
  // The id keeps keys unique, so two alarms for the same moment both stay and ring in the order
  // added.
  const auto key = Key(when, ++alarms_->nextId);
  alarms_->waiting.emplace(key, std::move(ring));
  return Clock::Alarm([weak = std::weak_ptr(alarms_), key] {
    const auto alarms = weak.lock();
    if (!alarms) return;
    std::function<void()> dropped;  // destroyed outside the lock: it may own what drops alarms
    std::lock_guard guard(alarms->mu);
    if (auto it = alarms->waiting.find(key); it != alarms->waiting.end()) {
      dropped = std::move(it->second);
      alarms->waiting.erase(it);
    }
  });
}

void AlarmBoard::ringDue(Clock::TimePoint now) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(alarms_->mu);
    auto& waiting = alarms_->waiting;
    while (!waiting.empty() && waiting.begin()->first.first <= now) {
      due.push_back(std::move(waiting.begin()->second));
      waiting.erase(waiting.begin());
    }
  }
  // With the lock released, a callback may itself add or cancel alarms.
  for (auto& ring : due) ring();
}

}  // namespace keln
