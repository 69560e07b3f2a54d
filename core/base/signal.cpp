#include "core/base/signal.h"

namespace keln {

void Signal::raise() {
  // Notified under the lock: a waiter may destroy the signal as soon as it sees it raised.
  std::lock_guard lock(mu_);
  raised_ = true;
  changed_.notify_all();
}

bool Signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return raised_; });
}

bool Signal::waitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return raised_; });
}

bool Signal::wait(const Context& context) const {
  bool ended = false;
  auto registration = context.onDone([&] {
    std::lock_guard lock(mu_);
    ended = true;
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return raised_ || ended; });
  return raised_;
}

}  // namespace keln
