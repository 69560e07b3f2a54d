#include "core/base/clock.h"

namespace keln {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(const Context& scope, TimePoint deadline) const override { return !scope.waitUntil(deadline); }
};

}  // namespace

const Clock& Clock::real() {
  static const RealClock clock;
  return clock;
}

Clock::TimePoint nextTick(Clock::TimePoint last, Clock::Duration interval, Clock::TimePoint now) {
  auto next = last + interval;
  if (next <= now) next += interval * ((now - next) / interval + 1);
  return next;
}

}  // namespace keln
