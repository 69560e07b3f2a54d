#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/clock.h"

namespace keln {

// The alarms of a clock that moves only when told to. The clock rings what is due after every
// move and after adding an alarm, so an alarm added while another thread moves the clock is
// never missed, and none rings twice.
class AlarmBoard {
 public:
  // Drops its alarm once the board has gone too; the board may go first.
  [[nodiscard]] Clock::Alarm add(Clock::TimePoint when, std::function<void()> ring);
  // Rings, on this thread and outside the board's lock, every alarm due at `now`.
  void ringDue(Clock::TimePoint now);

 private:
  using Key = std::pair<Clock::TimePoint, std::uint64_t>;
  struct Alarms {
    std::mutex mu;
    std::map<Key, std::function<void()>> waiting;
    std::uint64_t nextId = 0;
  };
  std::shared_ptr<Alarms> alarms_ = std::make_shared<Alarms>();
};

}  // namespace keln
