/*
 * Implements the real clock with steady_clock for the time, Context waits for sleeping and one
 * background thread for alarms. Adding an alarm puts its callback in a map sorted by due time and
 * returns a handle whose closure takes the entry out again. The thread waits for the earliest
 * entry, removes it and calls it with the mutex released.
 */
#include "core/base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/base/thread.h"

namespace keln {
namespace {

// One thread rings every alarm of the real clock. It lives for the process.
class RealAlarms {
 public:
  static RealAlarms& instance() {
    static RealAlarms alarms;
    return alarms;
  }

  Clock::Alarm add(Clock::TimePoint when, std::function<void()> ring) {
    std::lock_guard lock(mu_);
    // The id keeps keys unique, so alarms due at the same instant all stay in the map and ring in
    // the order added.
    const auto key = std::pair(when, ++nextId_);
    entries_.emplace(key, std::move(ring));
    wake_.notify_one();
    return Clock::Alarm([this, key] { remove(key); });
  }

 private:
  using Key = std::pair<Clock::TimePoint, std::uint64_t>;

  RealAlarms() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~RealAlarms() {
    thread_.requestStop();
    wake_.notify_all();
  }

  void remove(Key key) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own what drops alarms
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      dropped = std::move(it->second);
      entries_.erase(it);
    }
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        wake_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      const auto due = entries_.begin()->first.first;  // a copy: the entry may go while waiting
      if (std::chrono::steady_clock::now() < due) {
        // Wake early when an earlier alarm arrives or this one goes away.
        wake_.wait_until(lock, stop, due, [&] { return entries_.empty() || entries_.begin()->first.first != due; });
        continue;
      }
      // Taken out before the lock goes, so a later drop finds no entry; `ring` may itself add or
      // drop alarms, which needs the mutex.
      auto ring = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      ring();
      // Destroyed while still unlocked, since what it captured may drop alarms and so enter
      // remove().
      ring = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t nextId_ = 0;
  // Declared last: it starts after the members that run() uses exist and is destroyed before them.
  Thread thread_;
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(const Context& scope, TimePoint deadline) const override { return !scope.waitUntil(deadline); }
  Alarm alarmAt(TimePoint when, std::function<void()> ring) const override {
    return RealAlarms::instance().add(when, std::move(ring));
  }
};

}  // namespace

Clock::Alarm& Clock::Alarm::operator=(Alarm&& other) noexcept {
  if (this != &other) {
    // `old` drops the replaced alarm when this block ends, after the new one is in place.
    Alarm old(std::move(*this));
    drop_ = std::exchange(other.drop_, nullptr);
  }
  return *this;
}

Clock::Alarm::~Alarm() {
  if (drop_) drop_();
}

const Clock& Clock::real() {
  static const RealClock clock;
  return clock;
}

Clock::TimePoint nextTick(Clock::TimePoint last, Clock::Duration interval, Clock::TimePoint now) {
  auto next = last + interval;
  // Strictly after `now`: with last 0, interval 10 and now 35, next is 10, then 10 + 10 * (25 / 10
  // + 1) = 40; now 20 gives 30. `interval` must be positive, as it divides here.
  if (next <= now) next += interval * ((now - next) / interval + 1);
  return next;
}

}  // namespace keln
